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
#include "install/run_tool.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace {

struct Built {
    std::unique_ptr<CServiceInstall> installer;
    std::string err;
};

Built build(const std::string& argv0) {
    const char* argv[] = {argv0.c_str(), nullptr};
    testing::internal::CaptureStderr();
    Built out;
    out.installer = std::make_unique<CServiceInstall>(1, argv);
    out.err = testing::internal::GetCapturedStderr();
    return out;
}

// The real path of the test program, with links resolved. kSelfDir is built from it and so must be
// defined after it; the closing slash matches the form of m_progPath.
const std::string kSelf = fs::read_symlink("/proc/self/exe");
const std::string kSelfDir = fs::path(kSelf).parent_path().string() + "/";

}  // namespace

TEST(Installer, ValuesComeFromThePropertyTable) {
    Built b = build(kSelf);
    CServiceInstall& in = *b.installer;
    EXPECT_EQ(b.err, "");
    ASSERT_EQ(in.values().size(), propCount);
    EXPECT_TRUE(in.environment().empty());
    for (const propDescription& row : propNames) {
        SCOPED_TRACE(row.propName);
        EXPECT_EQ(in.values().at(row.propName), row.propDefault);
    }
}

TEST(Installer, FindsItself) {
    WorkDir dir;
    fs::create_directory("links");
    fs::create_symlink(kSelf, "links/ukesud-link");
    const std::string cwd = fs::current_path().string() + "/";
    const std::string links = dir / "links";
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
        ScopedEnv env("PATH", c.path);
        Built b = build(c.argv0);
        EXPECT_EQ(b.installer->place().directory, cwd);
        EXPECT_TRUE(b.installer->knowsCurrentDirectory());
        EXPECT_EQ(b.installer->place().name, c.progName);
        EXPECT_EQ(b.installer->place().path, c.progPath);
        const std::string warning =
            "Warning - cannot locate the executable of " + c.progName + ", assuming it is in " + c.progPath + "\n";
        EXPECT_EQ(b.err, c.warns ? warning : "");
    }
}

TEST(Installer, CurrentDirectoryGone) {
    WorkDir dir;
    fs::create_directory("gone");
    fs::current_path("gone");
    ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
    Built b = build(kSelf);
    EXPECT_FALSE(b.installer->knowsCurrentDirectory());
    EXPECT_EQ(b.installer->place().directory, "");
    EXPECT_EQ(b.err.rfind("Error - cannot find the current directory (", 0), 0u) << b.err;
    EXPECT_EQ(b.installer->place().path, kSelfDir);
}

// What the service's start says after the installer: every run of lines the installer said already is left
// out, whole, and nothing else, however the bytes arrive.
TEST(RepeatFilter, LeavesOutWhatWasSaidAlready) {
    const std::vector<std::vector<std::string>> told = {
        {"Warning - the engine is replaceable", "          fix it"},
        {"Warning - one line"},
    };
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"a told run", "a\nWarning - the engine is replaceable\n          fix it\nb\n", "a\nb\n"},
        {"a single-line run", "Warning - one line\nc\n", "c\n"},
        {"begun but not finished", "Warning - the engine is replaceable\nsomething else\n",
         "Warning - the engine is replaceable\nsomething else\n"},
        {"broken off by another run", "Warning - the engine is replaceable\nWarning - one line\nd\n",
         "Warning - the engine is replaceable\nd\n"},
        {"held at the end", "Warning - the engine is replaceable\n", "Warning - the engine is replaceable\n"},
        {"an unfinished last line", "x\nWarning - one line", "x\nWarning - one line"},
        {"nothing told", "Warning - the engine\n", "Warning - the engine\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t step : {size_t{1}, size_t{3}, c.in.size()}) {
            RepeatFilter filter(told);
            std::string shown;
            for (size_t at = 0; at < c.in.size(); at += step) shown += filter.take(std::string_view(c.in).substr(at, step));
            shown += filter.finish();
            EXPECT_EQ(shown, c.out) << "in steps of " << step;
        }
    }
}
