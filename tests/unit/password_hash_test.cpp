#include "auth/password_hash.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Nine characters on purpose: DES crypt reads eight, so "Secret#4" matches the DES row below but
// fails against the apr1 row made from the full password.
constexpr const char* kPassword = "Secret#42";

struct HashCase {
    const char* name;
    const char* stored;
    const char* password;
    // Also selects the rows for the setting test, so a row marked true must have a setting that
    // can be cut out and hashed again.
    bool matches;
};

// The rows marked wrong reuse a hash that matches elsewhere in the table, so the password alone
// explains the refusal. The rows with CR or a leading "!" do the reverse: right password, stored
// text altered by one character.
const HashCase kHashCases[] = {
    {"sha512", "$6$saltsalt$m12xo7vxYO1sUd95vsX3JydxHcFIm04IpahKtC3prEWwlXhL0SYhbSoXxKd5fjYSqqj0.4pdUiqMixUE4rK5G/",
     kPassword, true},
    {"sha512 wrong", "$6$saltsalt$m12xo7vxYO1sUd95vsX3JydxHcFIm04IpahKtC3prEWwlXhL0SYhbSoXxKd5fjYSqqj0.4pdUiqMixUE4rK5G/",
     "Secret#43", false},
    {"sha256", "$5$saltsalt$2yzFMIFy0lAPVmjLJKA88QCOu0eq8KSRmYk4JC6O0t0", kPassword, true},
    {"md5crypt", "$1$saltsalt$x2rzmiIWiLu.G81gYK7ep.", kPassword, true},
    {"bcrypt 2b", "$2b$05$abcdefghijklmnopqrstuuiKwJMqu5nhBZ.u4lUVDkkI3ogPU4AY2", kPassword, true},
    {"bcrypt 2y", "$2y$05$abcdefghijklmnopqrstuuiKwJMqu5nhBZ.u4lUVDkkI3ogPU4AY2", kPassword, true},
    {"bcrypt 2y wrong", "$2y$05$abcdefghijklmnopqrstuuiKwJMqu5nhBZ.u4lUVDkkI3ogPU4AY2", "secret#42", false},
    {"bcrypt published vector", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
    {"yescrypt", "$y$j9T$abcdefghijklmnop$h2igNBsvvME/COOboozCH15W/WzyHuvnLmvGzPP/gf7", kPassword, true},
    {"DES", "abu31cYvczOB.", kPassword, true},
    {"DES wrong", "abu31cYvczOB.", "Secret#5", false},
    {"DES reads eight characters", "abu31cYvczOB.", "Secret#4", true},
    {"apr1", "$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.", kPassword, true},
    {"apr1 wrong", "$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.", "Secret#4", false},
    {"apr1 long password", "$apr1$ab$heEN4dT9WYarC6Ga8vhKc1", "a much longer password of more than sixteen bytes",
     true},
    {"apr1 empty password", "$apr1$x$tMwYqBfQwi3FYAr0aJc8M/", "", true},
    {"apr1 published vector", "$apr1$abcdefgh$FBwExRW4dCc8aL.OvjpIE1", "password", true},
    // A carriage return left by CR LF line ends belongs to the hash.
    {"sha512 with CR", "$6$saltsalt$m12xo7vxYO1sUd95vsX3JydxHcFIm04IpahKtC3prEWwlXhL0SYhbSoXxKd5fjYSqqj0.4pdUiqMixUE4rK5G/\r",
     kPassword, false},
    {"apr1 with CR", "$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.\r", kPassword, false},
    {"DES with CR", "abu31cYvczOB.\r", kPassword, false},
    {"empty stored", "", "", false},
    {"plain text", "Secret#42", kPassword, false},
    {"plain text of two letters", "ab", "ab", false},
    // SHA-1 of "Secret#42", base64: an unsalted form that is never accepted.
    {"sha1 form", "{SHA}H5qHLE4OkXYAJpqROPBd0xMpGzI=", kPassword, false},
    {"crypt failure token stored", "*0", kPassword, false},
    {"locked", "!$6$saltsalt$m12xo7vxYO1sUd95vsX3JydxHcFIm04IpahKtC3prEWwlXhL0SYhbSoXxKd5fjYSqqj0.4pdUiqMixUE4rK5G/",
     kPassword, false},
    {"star", "*", "", false},
};

TEST(PasswordHash, VerifiesEveryStoredForm) {
    for (const HashCase& c : kHashCases)
        EXPECT_EQ(pwhash::verifyPassword(c.password, c.stored), c.matches) << c.name;
}

// What a hash function makes of `password` with `setting` alone.
std::string hashWith(const std::string& password, const std::string& setting) {
    // rfind with position 0 is a prefix test. apr1Crypt takes the salt without the method, so the
    // six characters of "$apr1$" are dropped: "$apr1$x$" passes on "x$", and the "$" ends the
    // salt.
    if (setting.rfind("$apr1$", 0) == 0) return pwhash::apr1Crypt(password, setting.substr(6));
    // The result of crypt_rn points into this buffer, so it must be copied into the returned
    // string before the buffer goes out of scope. A null result becomes an empty string, which
    // equals no stored hash that the callers compare with.
    crypt_data data{};
    const char* made = crypt_rn(password.c_str(), setting.c_str(), &data, sizeof data);
    return made != nullptr ? made : "";
}

// The setting of a stored hash is the whole of the work: hashing the right password with it alone gives the
// stored hash back, so a check against it costs exactly what the real check costs.
TEST(PasswordHash, SettingKeepsMethodCostAndSalt) {
    for (const HashCase& c : kHashCases) {
        if (!c.matches) continue;
        const std::string setting(pwhash::hashSetting(c.stored));
        ASSERT_FALSE(setting.empty()) << c.name;
        EXPECT_LT(setting.size(), std::string(c.stored).size()) << c.name;
        EXPECT_EQ(hashWith(c.password, setting), c.stored) << c.name;
    }
    const std::string rounds = "$6$rounds=6000$saltsalt$";
    EXPECT_EQ(pwhash::hashSetting(hashWith(kPassword, rounds)), rounds);
    for (const char* unusable : {"", "Secret#42", "ab", "{SHA}H5qHLE4OkXYAJpqROPBd0xMpGzI=", "*0", "*", "x",
                                 "!$6$saltsalt$m12xo7vxYO1sUd95vsX3JydxHcFIm04IpahKtC3prEWwlXhL0SYhbSoXxKd5fjYSqqj0.4pdU",
                                 "abu31cYvczOB.\r", "$6$", "$6$salt"})
        EXPECT_EQ(pwhash::hashSetting(unusable), "") << unusable;
}

TEST(PasswordHash, DummyIsOfTheMostCommonKind) {
    // A kind is the method with its cost but without the salt, so entries that take equal work are
    // counted together.
    EXPECT_EQ(pwhash::settingKind("$6$aaaa$"), "$6$");
    EXPECT_EQ(pwhash::settingKind("$6$rounds=6000$aaaa$"), "$6$rounds=6000$");
    EXPECT_EQ(pwhash::settingKind("$y$j9T$abcdefghijklmnop$"), "$y$j9T$");
    EXPECT_EQ(pwhash::settingKind("$2b$05$abcdefghijklmnopqrstuu"), "$2b$05$");
    // DES settings have no prefix and consist of the salt alone, so two different salts must still
    // give one kind.
    EXPECT_EQ(pwhash::settingKind("ab"), pwhash::settingKind("cd"));

    const std::string sha = "$6$saltsalt$m12xo7vxYO1sUd95vsX3JydxHcFIm04IpahKtC3prEWwlXhL0SYhbSoXxKd5fjYSqqj0.4pdUiqMixUE4rK5G/";
    const std::string yes = "$y$j9T$abcdefghijklmnop$h2igNBsvvME/COOboozCH15W/WzyHuvnLmvGzPP/gf7";
    // Differs from the string above in its salt alone. The digest no longer belongs to it, which
    // does no harm because the picker test never checks a password.
    const std::string yesOtherSalt = "$y$j9T$ponmlkjihgfedcba$h2igNBsvvME/COOboozCH15W/WzyHuvnLmvGzPP/gf7";
    const struct {
        const char* name;
        std::vector<std::string> stored;
        std::string dummy;
    } cases[] = {
        {"none usable", {"*", "!", "", "plain"}, ""},
        {"the only one", {"*", sha}, "$6$saltsalt$"},
        {"most common kind, its first salt", {sha, yes, "!locked", yesOtherSalt}, "$y$j9T$abcdefghijklmnop$"},
        {"a tie goes to the first seen", {yes, sha}, "$y$j9T$abcdefghijklmnop$"},
    };
    for (const auto& c : cases) {
        // Counts build up inside a picker, so each case needs a new one, and the setting is read
        // after the last add. In the third case sha comes first with one entry, yescrypt has two,
        // and the answer carries the salt of the earlier of those two.
        pwhash::DummyPicker picker;
        for (const std::string& stored : c.stored) picker.add(stored);
        EXPECT_EQ(picker.setting(), c.dummy) << c.name;
    }
}

TEST(PasswordHash, DummyChecksNeverMatch) {
    // Whatever the password, spending the work decides nothing, and an unusable entry stays refused.
    pwhash::spendDummyCheck(kPassword, "");
    // There is no result to compare: the call passes by returning, both with a usable setting and
    // with the empty one above.
    pwhash::spendDummyCheck(kPassword, "$apr1$Zx9.Qw/e$");
    EXPECT_FALSE(pwhash::verifyCryptEvenly(kPassword, "!locked", ""));
    // The stored text equals the password, yet it is no hash, so the answer stays false even with
    // a usable dummy setting.
    EXPECT_FALSE(pwhash::verifyPasswordEvenly(kPassword, "Secret#42", "$apr1$Zx9.Qw/e$"));
    EXPECT_TRUE(pwhash::verifyPasswordEvenly(kPassword, "$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.", ""));
    // The dummy is of another method than the stored hash and must not influence a real match.
    EXPECT_TRUE(pwhash::verifyCryptEvenly(kPassword, "abu31cYvczOB.", "$6$x$"));
}

TEST(PasswordHash, Apr1IsNotASystemCryptForm) {
    // Account databases hold crypt forms only.
    EXPECT_FALSE(pwhash::verifyCrypt(kPassword, "$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL."));
    // Guards against a verifyCrypt that refuses everything, which would satisfy the line above.
    EXPECT_TRUE(pwhash::verifyCrypt(kPassword, "$y$j9T$abcdefghijklmnop$h2igNBsvvME/COOboozCH15W/WzyHuvnLmvGzPP/gf7"));
}

TEST(PasswordHash, Apr1UsesAtMostEightSaltCharacters) {
    // The ten-character salt is cut to "abcdefgh" in the output as well as in the computation,
    // giving the same hash as the published vector in the table.
    EXPECT_EQ(pwhash::apr1Crypt("password", "abcdefghij"), "$apr1$abcdefgh$FBwExRW4dCc8aL.OvjpIE1");
    EXPECT_EQ(pwhash::apr1Crypt("password", "abcdefgh$ignored"), "$apr1$abcdefgh$FBwExRW4dCc8aL.OvjpIE1");
}

TEST(PasswordHash, ConstantTimeEquals) {
    EXPECT_TRUE(pwhash::constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(pwhash::constantTimeEquals("", ""));
    EXPECT_FALSE(pwhash::constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(pwhash::constantTimeEquals("abc", "abcd"));
    // The explicit length 3 keeps the bytes after the NUL. A comparison that stopped at the NUL
    // would see "a" twice and call them equal.
    EXPECT_FALSE(pwhash::constantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

struct EntryCase {
    const char* name;
    const char* file;
    const char* user;
    // Separates "alice:", found with an empty hash, from "alice", where the colon and thus the
    // password is missing.
    pwhash::EntryStatus status;
    const char* hash;
};

// 1106 characters before the newline, more than the 1023 that the last test shows to be accepted.
const std::string kLongLine = "alice:" + std::string(1100, 'z') + "\n";

TEST(PasswordFile, FindsTheFirstEntryOfTheUser) {
    const EntryCase cases[] = {
        {"plain entry", "bob:h1\nalice:h2\n", "alice", pwhash::EntryStatus::Found, "h2"},
        {"first of two", "alice:first\nalice:second\n", "alice", pwhash::EntryStatus::Found, "first"},
        {"hash keeps later colons", "alice:a:b:c\n", "alice", pwhash::EntryStatus::Found, "a:b:c"},
        {"CR stays in the hash", "alice:hash\r\n", "alice", pwhash::EntryStatus::Found, "hash\r"},
        {"empty hash", "alice:\n", "alice", pwhash::EntryStatus::Found, ""},
        {"last line without newline", "bob:h1\nalice:h2", "alice", pwhash::EntryStatus::Found, "h2"},
        {"comment never used", "#alice:h1\nalice:h2\n", "alice", pwhash::EntryStatus::Found, "h2"},
        {"comment only", "#alice:h1\n", "alice", pwhash::EntryStatus::NotFound, ""},
        {"empty lines skipped", "\n\nalice:h2\n", "alice", pwhash::EntryStatus::Found, "h2"},
        {"longer name sharing a prefix", "alicex:h1\n", "alice", pwhash::EntryStatus::NotFound, ""},
        {"shorter name is a prefix", "ali:h1\n", "alice", pwhash::EntryStatus::NotFound, ""},
        {"case matters", "Alice:h1\n", "alice", pwhash::EntryStatus::NotFound, ""},
        {"line without colon", "alice\n", "alice", pwhash::EntryStatus::PasswordMissing, ""},
        {"line without colon for another name", "alicex\nalice:h\n", "alice", pwhash::EntryStatus::Found, "h"},
        {"empty user matches nothing", ":h1\n\n", "", pwhash::EntryStatus::NotFound, ""},
        {"empty file", "", "alice", pwhash::EntryStatus::NotFound, ""},
    };
    for (const EntryCase& c : cases) {
        const pwhash::Entry entry = pwhash::findEntry(c.file, c.user);
        EXPECT_EQ(entry.status, c.status) << c.name;
        EXPECT_EQ(entry.hash, c.hash) << c.name;
    }
}

TEST(PasswordFile, DummyComesFromTheEntriesRead) {
    const std::string file =
        "#c:$6$comment$x\n"
        "a:$apr1$aaaa$a1bG0QC1WzEobnIeTRvnL.\n"
        "b:$6$bbbb$m12xo7vxYO1sUd95vsX3JydxHcFIm04IpahKtC3prEWwlXhL0SYhbSoXxKd5fjYSqqj0.4pdUiqMixUE4rK5G/\n"
        "c:$6$cccc$m12xo7vxYO1sUd95vsX3JydxHcFIm04IpahKtC3prEWwlXhL0SYhbSoXxKd5fjYSqqj0.4pdUiqMixUE4rK5G/\n"
        "nocolon\n";
    const struct {
        const char* user;
        const char* dummy;
    } cases[] = {
        {"nobody", "$6$bbbb$"},  // the whole file read: sha512 twice, apr1 once
        {"", "$6$bbbb$"},
        {"nocolon", "$6$bbbb$"},
        {"a", "$apr1$aaaa$"},  // the search ended at the first entry
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwhash::findEntry(file, c.user).dummy, c.dummy) << c.user;
    }
}

TEST(PasswordFile, OverlongLineIsSkippedWhole) {
    const pwhash::Entry entry = pwhash::findEntry(kLongLine + "alice:short\n", "alice");
    EXPECT_EQ(entry.status, pwhash::EntryStatus::Found);
    EXPECT_EQ(entry.hash, "short");

    const std::string longest = "alice:" + std::string(1023 - 6, 'y');
    EXPECT_EQ(std::string_view(pwhash::findEntry(longest + "\n", "alice").hash), std::string(1023 - 6, 'y'));
}

}  // namespace
