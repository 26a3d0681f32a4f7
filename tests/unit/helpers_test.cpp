// The stateless helpers: service paths, comparisons, values with arguments, files, the program search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include "config/helpers.h"
#include "config_test_util.h"
#include "util/files.h"
#include "util/text.h"

namespace fs = std::filesystem;

TEST(Helpers, MoveToServiceDirectory) {
    WorkDir dir;
    fs::create_directory(dir / "svc");
    // Read back from the system instead of taken from dir.path(), which may contain symbolic links
    // that the later current_path() calls resolve.
    const std::string here = fs::current_path();
    const std::string svc = fs::canonical(dir / "svc");
    // The name is the text after the last slash and pathDst is the text up to and including it, or
    // "./" without a slash. So "svc/sales" gives "sales" and "svc/".
    struct Case {
        std::string path;
        std::string name;
        std::string pathDst;
        std::string cwdAfter;
    } cases[] = {
        {svc + "/sales8060", "sales8060", svc + "/", svc},
        {"sales8060", "sales8060", "./", here},
        {svc + "/", "", svc + "/", svc},
        {"svc/sales", "sales", "svc/", svc},
        {here + "/missing/sales", "sales", here + "/missing/", here},  // stays put when it cannot move
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The previous case may have moved into svc, from where the relative path "svc/sales"
        // would not resolve.
        fs::current_path(here);
        // The filler shows that both outputs are overwritten, even when the name comes out empty.
        std::string name = "junk", pathDst = "junk";
        moveToServiceDirectory(c.path.c_str(), name, pathDst);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(pathDst, c.pathDst);
        EXPECT_EQ(fs::current_path().string(), c.cwdAfter);
    }
}

TEST(Helpers, Icmp) {
    EXPECT_TRUE(icmp("OS-User", "os-user"));
    EXPECT_FALSE(icmp("OS-User", "OS-Users"));
    EXPECT_TRUE(icmp("", ""));
    // The length limits the comparison to the first 7 characters, so a method matches whatever
    // argument follows it.
    EXPECT_TRUE(icmp("HT-User(/x)", "HT-User", 7));
    EXPECT_TRUE(icmp("ht-user", "HT-User", 7));
    // The text ends after 6 characters where the other has an "r", so a shorter text is not taken
    // for a match.
    EXPECT_FALSE(icmp("HT-Use", "HT-User", 7));
    EXPECT_TRUE(icmp("HT-Use", "ht-use", 7));  // shorter than the length, same text
    EXPECT_FALSE(icmp("NamedUse", "NamedUser", 9));
}

TEST(Helpers, ExtractValue) {
    // The argument runs from the first opening parenthesis to the end, less one closing
    // parenthesis if that is the last character. So "a(b))" gives "b)", while "NamedUser(x)y"
    // keeps "x)y" whole.
    struct Case {
        const char* value;
        const char* argument;
    } cases[] = {
        {"HT-User(/etc/kesu.pw)", "/etc/kesu.pw"},
        {"HT-User(/etc/kesu.pw", "/etc/kesu.pw"},
        {"NamedUser()", ""},
        {"NamedUser", ""},
        {"", ""},
        {"NamedUser(a(b))", "a(b)"},
        {"NamedUser(x)y", "x)y"},
        {"NamedUser( spaced )", " spaced "},
        {"(", ""},
        {"()", ""},
        {"a(b))", "b)"},
    };
    for (const auto& c : cases) EXPECT_EQ(extractValue(c.value), c.argument) << c.value;
}

TEST(Helpers, FileAndDirectoryTests) {
    WorkDir dir;
    writeText("file", "x");
    fs::create_directory("dir");
    fs::create_symlink("file", "link-to-file");
    fs::create_symlink("dir", "link-to-dir");
    // Links are judged by their target, so one that leads nowhere is neither file nor directory.
    // /dev/null exists but is no regular file, and gives false for both.
    fs::create_symlink("nowhere", "dangling");
    struct Case {
        const char* name;
        bool file;
        bool directory;
    } cases[] = {
        {"file", true, false},         {"dir", false, true},       {"link-to-file", true, false},
        {"link-to-dir", false, true},  {"dangling", false, false}, {"missing", false, false},
        {"/dev/null", false, false},   {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(doesFileExist(c.name), c.file);
        EXPECT_EQ(doesDirectoryExist(c.name), c.directory);
    }
}

TEST(Helpers, IsExecutableFileUsesTheRealIdsAndOneBitOnly) {
    WorkDir dir;
    // The execute bits of a directory grant passage, not execution, so even mode 0777 must be
    // refused.
    fs::create_directory("dir");
    ::chmod("dir", 0777);
    EXPECT_FALSE(isExecutableFile("dir"));
    EXPECT_FALSE(isExecutableFile("missing"));

    // Files of the caller: only the owner's bit counts, for root as for anyone.
    struct Mine {
        mode_t mode;
        bool executable;
    } mine[] = {{0700, true}, {0100, true}, {0644, false}, {0677, false}, {0611, false}};
    // The kernel lets root run a file with any execute bit set, yet 0677 is expected to fail for
    // root too, as its owner digit 6 has no execute bit.
    for (const auto& c : mine) {
        SCOPED_TRACE(c.mode);
        writeText("mine", "x");
        ::chmod("mine", c.mode);
        EXPECT_EQ(isExecutableFile("mine"), c.executable);
    }
    // Changing a file's owner takes root. The checks above have already run and still count.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a file to another owner";
    // Another owner, the caller's real group: the group's bit decides; another group: the others' bit.
    struct Foreign {
        // One digit decides, without falling back to the next: 0745 in the caller's group fails on
        // the 4, although others have 5. In group 65534 the last digit counts, so 0701 passes and
        // 0770 fails.
        mode_t mode;
        gid_t group;
        bool executable;
    } foreign[] = {
        {0754, ::getgid(), true}, {0744, ::getgid(), false}, {0745, ::getgid(), false},
        {0701, 65534, true},      {0770, 65534, false},
    };
    for (const auto& c : foreign) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " group " << std::dec << c.group);
        writeText("theirs", "x");
        ASSERT_EQ(::chown("theirs", 65534, c.group), 0);
        ::chmod("theirs", c.mode);
        EXPECT_EQ(isExecutableFile("theirs"), c.executable);
        ::unlink("theirs");
    }
}

TEST(Helpers, FindExecutable) {
    WorkDir dir;
    for (const char* d : {"beside", "a", "b", "c"}) fs::create_directory(d);
    for (const char* f : {"beside/prog", "b/prog", "c/prog"}) {
        writeText(f, "x");
        ::chmod(f, 0700);
    }
    writeText("a/prog", "x");  // found first but not executable
    ::chmod("a/prog", 0600);
    // Absolute paths, so results found through PATH are absolute, while those beside the program
    // stay relative like the program path.
    const std::string a = dir / "a", b = dir / "b", c = dir / "c";
    // The program's own directory is tried first, then the PATH entries in order. With a:c:b, the
    // copy in a is passed over for lack of an execute bit and c wins over b.
    struct Case {
        std::optional<std::string> path;  // none: unset
        std::string programPath;
        std::string found;
    } cases[] = {
        {{}, "beside/other", "beside/prog"},
        {{}, "beside/", "beside/prog"},
        {{}, "nowhere/other", ""},
        {{}, "prog", ""},  // no directory part and no PATH
        {"", "prog", ""},
        {a + "::" + b, "prog", b + "/prog"},
        {a + ":" + c + ":" + b, "prog", c + "/prog"},
        {a + ":", "prog", ""},
        {a + ":" + b, "beside/x", "beside/prog"},  // beside the program comes first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PATH=" + c.path.value_or("(unset)") + " program " + c.programPath);
        // A null value unsets PATH, which differs from setting it to an empty string; both are
        // tried. The old value returns at the end of each pass.
        ScopedEnv env("PATH", c.path ? c.path->c_str() : nullptr);
        EXPECT_EQ(findExecutable("prog", c.programPath), c.found);
    }
}

TEST(Helpers, TrimTrailing) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"abc", "abc"}, {"abc \t\r\n", "abc"}, {" a b ", " a b"}, {" \n\t ", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        trimTrailing(s, ::isspace);
        EXPECT_EQ(s, c.out) << '"' << c.in << '"';
    }
    std::string digits = "ab12";
    // The predicate decides what is cut: 2 and 1 go, and the first non-digit from the end stops
    // the trimming.
    trimTrailing(digits, ::isdigit);
    EXPECT_EQ(digits, "ab");
}
