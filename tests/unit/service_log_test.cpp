#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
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

// The log is its owner's alone whatever the umask, and a log left by an earlier start (readable by all, as
// older versions made it) is replaced: whoever kept it open reads nothing of the new one.
TEST(ServiceLogFile, OwnerOnlyAndNewAtEachOpen) {
    std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/service-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/svc.log";
    {
        std::ofstream old(path);
        old << "an earlier start's lines\n";
    }
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::ifstream earlyReader(path);
    ASSERT_TRUE(earlyReader.is_open());

    const mode_t mask = umask(0);
    ServiceLog log;
    const bool opened = log.open(path);
    umask(mask);
    ASSERT_TRUE(opened);
    log.write("DB_PASSWORD=********");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::stringstream seen, now;
    seen << earlyReader.rdbuf();
    EXPECT_EQ(seen.str(), "an earlier start's lines\n");
    now << std::ifstream(path).rdbuf();
    EXPECT_EQ(now.str(), "DB_PASSWORD=********\n");

    // A symbolic link at the name is never written through.
    log.close();
    const std::string link = dir + "/linked.log";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(log.open(link));
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}
