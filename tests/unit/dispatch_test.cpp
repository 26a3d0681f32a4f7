// Which command lines ask for help.
#include <gtest/gtest.h>

#include <vector>

#include "cli/dispatch.h"

TEST(Dispatch, LookForHelp) {
    struct Case {
        std::vector<const char*> argv;
        bool help;
    } cases[] = {
        {{"ukesud"}, false},
        {{"ukesud", "-help"}, true},
        {{"ukesud", "-H"}, true},
        {{"ukesud", "--Help"}, true},
        {{"ukesud", "-?"}, true},
        {{"ukesud", "/?"}, true},
        {{"ukesud", "-status", "svc", "-HELP"}, true},
        // Settings and words that merely begin like a help request are not one.
        {{"ukesud", "-install", "-name=x", "-HandshakeTimeout=10"}, false},
        {{"ukesud", "--h"}, false},
        {{"ukesud", "-helpme"}, false},
        {{"ukesud", "-?x"}, false},
        {{"-h"}, false},  // the program's own name is no argument
        {{"ukesud", "-status", "svc"}, false},
        {{"ukesud", "--x"}, false},
        {{"ukesud", "-"}, false},
        {{"ukesud", "h"}, false},
        {{"ukesud", "?"}, false},
        {{"ukesud", "-install", "KESU_HOME=-h"}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const char* a : c.argv) line += std::string(a) + " ";
        EXPECT_EQ(lookForHelp(static_cast<int>(c.argv.size()), const_cast<const char**>(c.argv.data())), c.help)
            << line;
    }
}
