// The reload outcome a service leaves for -reload: written and read back, and nothing else taken for one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "util/reload_outcome.h"

TEST(ReloadOutcome, WrittenAndReadBack) {
    // The empty string in the middle makes two line ends in a row in the text, and parsing has to
    // give back all three lines, not skip the blank one.
    const ReloadOutcome refused{4711, 3, false, {"reload - reading the configuration again", "", "reload refused - x"}};
    EXPECT_EQ(reloadOutcomeText(refused),
              "4711 3 refused\nreload - reading the configuration again\n\nreload refused - x\n");
    EXPECT_EQ(parseReloadOutcome(reloadOutcomeText(refused)), refused);
    const ReloadOutcome applied{12, 1, true, {}};
    EXPECT_EQ(parseReloadOutcome("12 1 ok\n"), applied);

    const std::string dir = ::testing::TempDir() + "reload-outcome-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/svc.reload";
    // With a umask of 0 nothing is taken off the mode a file is created with, so the 0600 found
    // below must come from the writer itself.
    const mode_t umaskBefore = ::umask(0);
    ASSERT_TRUE(writeReloadOutcome(path, refused));
    ASSERT_TRUE(writeReloadOutcome(path, applied));  // replaces the one before
    ::umask(umaskBefore);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "its lines may name secret files: the owner's alone, whatever the umask";
    EXPECT_EQ(readReloadOutcome(path), applied);
    // A finished write leaves no sibling file ending in ".new" beside the outcome.
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    std::filesystem::create_symlink(path, dir + "/link.reload");
    EXPECT_EQ(readReloadOutcome(dir + "/link.reload"), std::nullopt) << "never through a link";
    std::filesystem::remove_all(dir);
}

TEST(ReloadOutcome, OtherTextsAreNone) {
    // Most differ from "12 1 ok\n" in one spot, such as a doubled space; 99999999999 does not fit
    // in 32 bits.
    for (const char* text : {"", "12 1 ok", "12 1 maybe\n", "0 1 ok\n", "-1 1 ok\n", "12  1 ok\n", "12 1 ok \n",
                             "x 1 ok\n", "12 ok\n", "99999999999 1 ok\n", "12 1 ok\nno line end"})
        EXPECT_EQ(parseReloadOutcome(text), std::nullopt) << text;
}
