// Verdicts of authentication: what the client is told and what the service log
// gets, decided without a connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/authenticate.h"
#include "ukesu/engine_interface.h"
#include "auth/password_hash.h"
#include "config_test_util.h"

namespace {

// Fills the login block's fixed-size fields. The block is zeroed first, so a shorter text ends in
// NUL bytes, while a text that fills its field has no terminator. Anything longer is cut to the
// field's size.
tmnet_login_blk loginOf(const std::string& user, const std::string& password) {
    tmnet_login_blk login{};
    std::memcpy(login.login_user, user.data(), std::min(user.size(), sizeof login.login_user));
    std::memcpy(login.login_passwd, password.data(), std::min(password.size(), sizeof login.login_passwd));
    return login;
}

// Method names are read in any letter case, with an optional argument in parentheses. An unknown
// name falls back to OsUser, and so does "PAMELA", which shows that beginning with a known name is
// not enough.
TEST(Authenticate, SettingsNameTheMethod) {
    const struct {
        const char* method;
        AuthSettings::Method expected;
        const char* file;
    } cases[] = {
        {"OS-User", AuthSettings::Method::OsUser, ""},
        {"something else", AuthSettings::Method::OsUser, ""},
        {"kesu-user", AuthSettings::Method::KesuUser, ""},
        {"HT-User(/etc/pw)", AuthSettings::Method::HtUser, "/etc/pw"},
        {"ht-user", AuthSettings::Method::HtUser, ""},
        {"PAM", AuthSettings::Method::Pam, ""},
        {"pam()", AuthSettings::Method::Pam, ""},
        {"Pam(sales-logins)", AuthSettings::Method::Pam, ""},
        {"PAMELA", AuthSettings::Method::OsUser, ""},
    };
    for (const auto& c : cases) {
        CKesuDConfig config;
        config["AuthenticationMethod"] = c.method;
        const AuthSettings settings = authSettingsFrom(config);
        EXPECT_EQ(settings.method, c.expected) << c.method;
        EXPECT_EQ(settings.passwordFile, c.file) << c.method;
        // Only "Pam(sales-logins)" brings its own PAM service name; "PAM" and "pam()" take
        // "ukesud". For the other methods the field has to stay empty.
        const std::string pamService = std::string(c.method) == "Pam(sales-logins)" ? "sales-logins" : "ukesud";
        EXPECT_EQ(settings.pamService, c.expected == AuthSettings::Method::Pam ? pamService : "") << c.method;
        // Whatever the method, the owner is the user running the process.
        EXPECT_EQ(settings.serviceOwner, getuid()) << c.method;
    }
}

TEST(Authenticate, VerdictsOfThePasswordFileAndKesuUser) {
    WorkDir dir;
    const std::string file = dir / "users";
    // Alice gets a salted apr1 hash. Carol's line has no colon, so she is a known user without a
    // password, which is a different case from an unknown user.
    writeText(file, "alice:" + pwhash::apr1Crypt("secret", "saltsalt") + "\ncarol\n");
    // chmod sets the exact modes whatever the umask is: the file and its directory are open to
    // their owner alone, the same user that serviceOwner names below.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);

    AuthSettings htUser;
    htUser.method = AuthSettings::Method::HtUser;
    htUser.passwordFile = file;
    htUser.serviceOwner = getuid();
    // A copy that differs only in its path, so the changed verdict can come only from the missing
    // file.
    AuthSettings missing = htUser;
    missing.passwordFile = dir / "none";
    AuthSettings kesuUser;
    kesuUser.method = AuthSettings::Method::KesuUser;

    using O = AuthVerdict::Outcome;
    // The reply and the log are checked apart because they differ on purpose in what they tell. A
    // wrong password, an unknown user and an entry without a password all give the client
    // "Incorrect password", so the reply does not reveal which names exist, while the log tells
    // them apart. The path of the password file likewise appears in the log lines only.
    const struct {
        const char* name;
        // A reference to the settings above, which must stay alive as long as the table does.
        const AuthSettings& settings;
        tmnet_login_blk login;
        O outcome;
        std::string reply;
        std::vector<std::string> logLines;
    } cases[] = {
        {"right password", htUser, loginOf("alice", "secret"), O::Accepted, "", {}},
        {"wrong password", htUser, loginOf("alice", "guess"), O::Refused, "Incorrect password", {"Incorrect password"}},
        {"unknown user", htUser, loginOf("zed", "secret"), O::Refused, "Incorrect password",
         {"User not found in HTPasswd file " + file}},
        {"entry without password", htUser, loginOf("carol", ""), O::Refused, "Incorrect password",
         {"Password missing from HTPasswd file " + file}},
        {"no file", missing, loginOf("alice", "secret"), O::Refused, "Can't open HTPasswd file",
         {"Can't open HTPasswd file " + missing.passwordFile}},
        {"Kesu-User takes any password", kesuUser, loginOf("anyone", "typed"), O::Accepted, "", {}},
        {"Kesu-User refuses the marker", kesuUser, loginOf("anyone", std::string(kLaunchMarker) + "1234"), O::Refused,
         "Password may not begin with control characters", {"Password may not begin with control characters"}},
    };
    for (const auto& c : cases) {
        const AuthVerdict verdict = authenticate(c.settings, c.login);
        EXPECT_EQ(verdict.outcome, c.outcome) << c.name;
        EXPECT_EQ(verdict.reply, c.reply) << c.name;
        // The whole list is compared, so an extra log line fails as surely as a missing one.
        EXPECT_EQ(verdict.logLines, c.logLines) << c.name;
        // Only a system account names an identity for the engine.
        EXPECT_FALSE(verdict.account.has_value()) << c.name;
    }
}

// An unknown system account reads like a wrong password to the client; the log says which.
TEST(Authenticate, UnknownSystemAccount) {
    // Left as constructed: the method of a new AuthSettings is the system account one.
    AuthSettings osUser;
    // The test relies on the machine having no account of this name.
    const AuthVerdict verdict = authenticate(osUser, loginOf("no-such-user-9z", "pw"));
    EXPECT_EQ(verdict.outcome, AuthVerdict::Outcome::Refused);
    EXPECT_EQ(verdict.reply, "Given password doesn't match account's password");
    EXPECT_EQ(verdict.logLines, std::vector<std::string>{"Can't find a password entry for this user name"});
}

}  // namespace
