#include <gtest/gtest.h>

#include <string>

#include "util/service_log.h"

using namespace std::string_literals;

// What a client may put in a field, as the service log shows it: controls of every kind become "?",
// letters of any script stay as they are.
TEST(ServiceLogText, ControlCharactersBecomeQuestionMarks) {
    struct Case {
        std::string in, shown;
    } const cases[] = {
        {"alice", "alice"},
        {"a\nb\rc", "a?b?c"},
        {"\x1b[31mred\x1b[0m", "?[31mred?[0m"},
        {"nul\0byte"s, "nul?byte"},
        {"\t\x07\x7f", "???"},
        {"csi \xc2\x9b" "2J", "csi ?2J"},         // C1 control, UTF-8 encoded
        {"raw \x9b" "2J", "raw ?2J"},            // C1 control as an 8-bit terminal reads it
        {"Jos\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5", "Jos\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5"},  // é € 日
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
        {"latin1 caf\xe9", "latin1 caf\xe9"},    // not UTF-8, yet no control: kept
        {"cut \xe2\x82", "cut \xe2?"},           // a torn sequence: its continuation byte is a raw C1 byte
    };
    for (const Case& c : cases) EXPECT_EQ(oneLine(c.in), c.shown) << c.in;
    EXPECT_EQ(oneLine('\0'), '?');
    EXPECT_EQ(oneLine('\x9b'), '?');
    EXPECT_EQ(oneLine('v'), 'v');
}
