/*
 * Checks how files are written in a directory where others may have planted names. Each test gets
 * a fresh temporary directory from the fixture, which also removes it afterwards. One test
 * replaces an ordinary file and looks at content, mode and what an earlier reader still sees. The
 * other plants a symbolic link, a hard link and a FIFO, and expects opening, writing and replacing
 * to refuse them with the file behind the links unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "util/safe_file.h"

namespace {

class SafeFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/safe-file-XXXXXX";
        // mkdtemp fills in the X characters in place, so the name is usable only after this call.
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

// The new content goes into a new owner-only file: whoever kept the old one open (readable by all, as files of
// earlier versions were) reads nothing of it.
TEST_F(SafeFile, ReplacesAnOwnFileByAnOwnerOnlyOne) {
    const std::string path = dir + "/own";
    put(path, "old content that is longer");
    // The old mode differs from the 0600 asked for below, so a mode carried over from the old file
    // would fail the test.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::ifstream earlyReader(path);
    ASSERT_TRUE(writeOwnedFile(path, "new", 0600));
    EXPECT_EQ(slurp(path), "new");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::stringstream seen;
    // Read only after the write: a rewrite in place would show "new" here, while a replaced file
    // lives on for the stream that holds it open.
    seen << earlyReader.rdbuf();
    EXPECT_EQ(seen.str(), "old content that is longer");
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

    // Nothing reads from this FIFO, so a plain blocking open for writing would hang the test
    // instead of failing.
    const std::string fifoName = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifoName.c_str(), 0600), 0);
    EXPECT_FALSE(openOwnedForWrite(fifoName, true));

    // Replacing refuses them too, and leaves them where they are.
    struct {
        const std::string& name;
        int err;
        const char* described;
    } const refusals[] = {
        {symlinkName, ELOOP, "it is a symbolic link"},
        {hardlinkName, EPERM, "it has a second name (a hard link)"},
        {fifoName, EINVAL, "it is not a regular file"},
    };
    for (const auto& r : refusals) {
        // Cleared before each call, so that an error left by the call before cannot pass for this
        // one's.
        errno = 0;
        EXPECT_FALSE(writeOwnedFile(r.name, "written through", 0600)) << r.name;
        EXPECT_EQ(errno, r.err) << r.name;
        errno = 0;
        EXPECT_FALSE(replaceFileWhole(r.name, "renamed over", 0600)) << r.name;
        EXPECT_EQ(errno, r.err) << r.name;
        EXPECT_EQ(describeOpenFailure(r.name, r.err), r.described);
        struct stat st {};
        // lstat looks at the name itself, so the symbolic link must still be there, not just its
        // target.
        EXPECT_EQ(lstat(r.name.c_str(), &st), 0) << r.name;
    }
    EXPECT_EQ(describeOpenFailure(dir + "/missing/file", ENOENT), "No such file or directory");

    // The target and the three planted names are the four entries counted below; ls -A lists dot
    // files too, so a leftover temporary file would show.
    EXPECT_EQ(slurp(target), "precious");
    // Nothing was left under a name of its own.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir + "' | wc -l) -eq 4").c_str()), 0);
}

}  // namespace
