// The installer base: maps seeded from the property table, and where it finds itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/helpers.h"
#include "config/propnames.h"
#include "config_test_util.h"
#include "install/install.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace {

struct Built {
    std::unique_ptr<CServiceInstall> installer;
    std::string err;
};

// The argv array ends with this call, so the tests look only at what the constructor stored and at
// the stderr text caught while it ran.
Built build(const std::string& argv0) {
    const char* argv[] = {argv0.c_str(), nullptr};
    testing::internal::CaptureStderr();
    Built out;
    out.installer = std::make_unique<LSBInstall>(1, argv);
    out.err = testing::internal::GetCapturedStderr();
    return out;
}

// The real path of the test program, with links resolved. kSelfDir is built from it and so must be
// defined after it; the closing slash matches the form of m_progPath.
const std::string kSelf = fs::read_symlink("/proc/self/exe");
const std::string kSelfDir = fs::path(kSelf).parent_path().string() + "/";

}  // namespace

TEST(Installer, MapsComeFromThePropertyTable) {
    Built b = build(kSelf);
    const CServiceInstall& in = *b.installer;
    EXPECT_EQ(b.err, "");
    // Equal sizes show that no name is doubled or added; the loop then shows that each row is
    // present with its own values.
    ASSERT_EQ(in.m_values.size(), propCount);
    ASSERT_EQ(in.m_desc.size(), propCount);
    ASSERT_EQ(in.m_defaults.size(), propCount);
    EXPECT_TRUE(in.m_environment.empty());
    for (const propDescription& row : propNames) {
        SCOPED_TRACE(row.propName);
        EXPECT_EQ(in.m_values.at(row.propName), row.propDefault);
        EXPECT_EQ(in.m_defaults.at(row.propName), row.propDefault);
        EXPECT_EQ(in.m_desc.at(row.propName), row.propDesc);
    }
    // Compared with the same probe of the machine, so the test holds with or without that
    // directory.
    EXPECT_EQ(in.m_lsbCompatible, doesDirectoryExist("/lib/lsb"));
}

TEST(Installer, FindsItself) {
    WorkDir dir;
    fs::create_directory("links");
    fs::create_symlink(kSelf, "links/ukesud-link");
    const std::string cwd = fs::current_path().string() + "/";
    // Must outlive the table below, which keeps a pointer into this string as a PATH value.
    const std::string links = dir / "links";
    // A program reached through a link keeps the link's name but takes the directory of the link's
    // target. When nothing is found, rel/dir/no-such-program gives the current directory followed
    // by rel/dir/.
    struct Case {
        std::string argv0;
        const char* path;  // PATH while building
        std::string progName;
        std::string progPath;
        bool warns;
    } cases[] = {
        {kSelf, "", fs::path(kSelf).filename(), kSelfDir, false},
        {links + "/ukesud-link", "", "ukesud-link", kSelfDir, false},  // the link resolves to the real directory
        {"links/ukesud-link", "", "ukesud-link", kSelfDir, false},
        {"ukesud-link", links.c_str(), "ukesud-link", kSelfDir, false},  // found along PATH
        // Not found: the directory part of argv[0], made absolute.
        {"no-such-program", "", "no-such-program", cwd, true},
        {"rel/dir/no-such-program", "", "no-such-program", cwd + "rel/dir/", true},
        {"/opt/nowhere/no-such-program", "", "no-such-program", "/opt/nowhere/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        // PATH has to be in place before the build, because the search runs in the constructor.
        ScopedEnv env("PATH", c.path);
        Built b = build(c.argv0);
        EXPECT_EQ(std::string(b.installer->m_curDir.get()), cwd);
        EXPECT_TRUE(b.installer->m_curDirKnown);
        EXPECT_EQ(b.installer->m_progName, c.progName);
        EXPECT_EQ(b.installer->m_progPath, c.progPath);
        const std::string warning =
            "Warning - cannot locate the executable of " + c.progName + ", assuming it is in " + c.progPath + "\n";
        EXPECT_EQ(b.err, c.warns ? warning : "");
    }
}

TEST(Installer, CurrentDirectoryGone) {
    WorkDir dir;
    fs::create_directory("gone");
    fs::current_path("gone");
    // Linux lets a process remove its own current directory; asking for the current path then
    // fails, which is the state this test needs.
    ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
    Built b = build(kSelf);
    EXPECT_FALSE(b.installer->m_curDirKnown);
    // The stored directory is an empty string, not a null pointer, so it can still be read as
    // text.
    EXPECT_STREQ(b.installer->m_curDir.get(), "");
    EXPECT_EQ(b.err.rfind("Error - cannot find the current directory (", 0), 0u) << b.err;
    // kSelf is an absolute path, so the program is found without knowing the current directory.
    EXPECT_EQ(b.installer->m_progPath, kSelfDir);
}
