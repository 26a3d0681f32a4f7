// The modules a PAM stack file names, read as the library reads the file.
#include "auth/pam_modules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "logmon_test_util.h"

namespace {

TEST(PamStack, ModulesAndIncludesAsTheLibraryReadsThem) {
    using Names = std::vector<std::string>;
    const struct {
        const char* name;
        const char* text;
        Names modules;
        Names included;
    } cases[] = {
        {"each type, any letter case, a dash before it", "auth required pam_unix.so nodelay\nACCOUNT sufficient pam_a.so\n"
                                                          "-session optional pam_systemd.so\npassword requisite /opt/x.so\n",
         {"pam_unix.so", "pam_a.so", "pam_systemd.so", "/opt/x.so"}, {}},
        {"includes of three kinds", "@include common-auth\nauth include common-x\nsession SUBSTACK sub\n", {},
         {"common-auth", "common-x", "sub"}},
        {"a bracketed control with blanks", "auth [success=1 default=ignore] pam_unix.so\n", {"pam_unix.so"}, {}},
        {"brackets within an argument are no module", "auth required pam_a.so [a b] c\n", {"pam_a.so"}, {}},
        {"comments, whole or after the line", "# auth required pam_no.so\nauth required pam_yes.so # pam_no2.so\n",
         {"pam_yes.so"}, {}},
        {"a backslash joins lines, blanks after it allowed", "auth \\\n  required \\  \n pam_joined.so\n",
         {"pam_joined.so"}, {}},
        {"blank and comment lines inside a joined line", "auth \\\n\n# x\nrequired pam_j.so\n", {"pam_j.so"}, {}},
        {"a comment ends a line, even after a backslash", "auth required \\# pam_no.so\npam_no2.so\n", {"\\"}, {}},
        {"too short, unknown type, no newline at the end", "auth required\nfoo required pam_no.so\nsession optional pam_last.so",
         {"pam_last.so"}, {}},
        {"tabs part words, a carriage return does not", "auth\trequired\tpam_tab.so\r\n", {"pam_tab.so\r"}, {}},
        {"an open bracket to the end", "auth [success=1 pam_no.so\n", {}, {}},
        {"a backslash on the last line", "auth required pam_end.so \\", {"pam_end.so"}, {}},
    };
    for (const auto& c : cases) {
        const PamStackLines lines = readPamStack(c.text);
        EXPECT_EQ(lines.modules, c.modules) << c.name;
        EXPECT_EQ(lines.included, c.included) << c.name;
    }
}

// The library lowers a service's name before it reads its stack ("Sales" reads the file "sales"), so the
// modules mapped ahead are those of the file the library will read, whatever letter case the setting uses.
TEST(PamStack, ModulesOfTheStackTheLibraryReadsAreMapped) {
    if (::geteuid() != 0) GTEST_SKIP() << "stack files are trusted only when root owns them";
    ScratchDir stacks;
    std::ofstream(stacks / "sales") << "auth required pam_unix.so\naccount required pam_permit.so\n";
    const size_t lower = mapPamModules("sales", stacks.path());
    EXPECT_GE(lower, 2u);
    for (const char* name : {"Sales", "SALES"}) EXPECT_EQ(mapPamModules(name, stacks.path()), lower) << name;
    EXPECT_EQ(mapPamModules("nosuchservice", stacks.path()), 0u);
}

}  // namespace
