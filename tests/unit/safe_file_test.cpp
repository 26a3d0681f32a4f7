#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/safe_file.h"

namespace {

class SafeFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/safe-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string dir;
};

TEST_F(SafeFile, WritesAndTruncatesAnOwnFile) {
    const std::string path = dir + "/own";
    put(path, "old content that is longer");
    ASSERT_TRUE(writeOwnedFile(path, "new"));
    EXPECT_EQ(slurp(path), "new");
}

// Every planted name is refused before anything is written through it.
TEST_F(SafeFile, RefusesPlantedNames) {
    const std::string target = dir + "/target";
    put(target, "precious");

    const std::string symlinkName = dir + "/by-symlink";
    ASSERT_EQ(symlink(target.c_str(), symlinkName.c_str()), 0);
    EXPECT_FALSE(openOwnedForWrite(symlinkName, true));
    EXPECT_EQ(errno, ELOOP);

    const std::string hardlinkName = dir + "/by-hardlink";
    ASSERT_EQ(link(target.c_str(), hardlinkName.c_str()), 0);
    EXPECT_FALSE(openOwnedForWrite(hardlinkName, true));
    EXPECT_EQ(errno, EPERM);

    const std::string fifoName = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifoName.c_str(), 0600), 0);
    EXPECT_FALSE(openOwnedForWrite(fifoName, true));

    EXPECT_EQ(slurp(target), "precious");
}

}  // namespace
