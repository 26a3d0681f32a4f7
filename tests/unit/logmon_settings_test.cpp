/*
 * Pins down how the textual sink settings are parsed and what happens when they are empty or
 * malformed. Sizes are strict and throw on bad text, while intervals take whatever number they can
 * read. The last test passes such texts through createNewSink to see the defaults and refusals a
 * caller gets.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include "logmon/logmon.h"
#include "logmon_test_util.h"

TEST(LogSinkSettings, FileSizes) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    };
    // The unit may come before or after the number, in either case. A fraction is scaled before it
    // is cut: 1.0001K is 1024.1024 bytes, so 1024.
    const Case valid[] = {
        {"1G", 1073741824},
        {"10m", 10485760},
        {"512K", 524288},
        {"100", 100},
        {"G1", 1073741824},
        {"1 G", 1073741824},
        {"1G  ", 1073741824},
        {"1G\t", 1073741824},
        {"1.5G", 1610612736},
        {"0.5k", 512},
        {"1.0001K", 1024},  // fractions of a byte are cut off
        {".5M", 524288},
        {"010", 10},  // leading zeros are decimal
        {"4G", 4294967296},
        {"6.25g", 6710886400},
        {"0", 0},
    };
    for (const auto& c : valid) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lmLogSink::parseFileSize(c.text), c.bytes);
    }
    // Blanks may trail but not lead. The last two overflow 64 bits, one by its digits and the
    // other once multiplied by 2^30.
    const char* invalid[] = {"GM", "1GG", "1gG", "1X", "1KB", "G", " ", "1 0", "1.2.3", ".", "-1", "0x10",
                             "\t1", "99999999999999999999", "99999999999G"};
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        try {
            lmLogSink::parseFileSize(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid file size");
        }
    }
}

TEST(LogSinkSettings, Intervals) {
    struct Case {
        const char* text;
        time_t seconds;
    };
    // The prefix chooses the base, so "010" is 8 here but 10 as a file size. Reading stops at the
    // first character that does not fit, and no digits at all give 0.
    const Case cases[] = {{"3600", 3600}, {"0x10", 16}, {"010", 8}, {"abc", 0}, {"60s", 60}, {" 5", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lmLogSink::parseInterval(c.text), c.seconds);
    }
    // Absurd values are capped rather than overflowing the rotation time.
    EXPECT_GT(lmLogSink::parseInterval("99999999999999999999999"), 86400 * 365);
    // A negative value ends up at the large end too, not as a rotation time in the past.
    EXPECT_GT(lmLogSink::parseInterval("-1"), 86400 * 365);
}

TEST(LogSinkSettings, CreationDefaultsAndRefusals) {
    ScratchDir dir;
    auto sink = lmLogSink::createNewSink(dir / "a.xml", "", "");
    // An empty interval means one day.
    EXPECT_EQ(sink->getClockTickInterval(), 86400);
    EXPECT_EQ(sink->getLogName(), dir / "a.xml");

    struct Refusal {
        std::string pattern, size, message;
    };
    const Refusal refusals[] = {
        {"", "1G", "invalid log name pattern: LogNamePattern is empty, no audit file can be named"},
        {dir / "b.xml", "1X", "invalid file size"},
    };
    for (const auto& r : refusals) {
        try {
            lmLogSink::createNewSink(r.pattern, "60", r.size);
            ADD_FAILURE() << "created with pattern '" << r.pattern << "' size '" << r.size << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
    // A bad size is refused before the file is created, so nothing is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "b.xml"));
}
