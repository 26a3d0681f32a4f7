// The configuration check: every message, its result and the values it corrects.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/verify.h"
#include "config_test_util.h"

namespace {

// What one run of the check leaves behind. `ok` looks at errors alone, while `err` joins the text
// of warnings and errors, so a run that only warns has `ok` true and a non-empty `err`. `values`
// holds the settings after the check has corrected them.
struct Outcome {
    bool ok = false;
    std::string err;
    propType values;
};

// The defaults with a usable engine, overridden by `settings`, then checked.
Outcome check(const std::map<std::string, std::string>& settings) {
    Outcome out;
    // A fresh configuration for each call keeps the corrections of one case from leaking into the
    // next.
    out.values = CKesuDConfig().m_values;
    // Set before the loop below so that a case can still replace it, even with an empty string.
    // The relative path resolves to the file that the fixture's SetUp creates.
    out.values["KesuExecutable"] = "./engine";
    for (const auto& [key, value] : settings) out.values[key] = value;
    // The map itself is handed over, not a copy, because the check writes corrected names into it:
    // an empty ServiceName comes back as kesud-8060 with the default port.
    const Findings findings = verifyConfig(out.values);
    out.ok = !hasErrors(findings);
    out.err = textOf(findings);
    return out;
}

// A file of this user (root's when the tests run as root), or of `owner` when given and the tests can hand it over.
void makeFile(const char* name, mode_t mode, uid_t owner = static_cast<uid_t>(-1)) {
    writeText(name, "#!/bin/sh\n");
    // The largest uid_t value stands for "no owner given". Otherwise the same number serves as
    // user ID and group ID.
    if (owner != static_cast<uid_t>(-1)) {
        ASSERT_EQ(::chown(name, owner, owner), 0);
    }
    // The mode is set last for two reasons: a change of owner can clear the setuid bit, and an
    // explicit chmod, unlike the mode given at creation, is not reduced by the umask.
    ASSERT_EQ(::chmod(name, mode), 0);
}

// The expected texts below are compared character for character, including spaces before a line
// end and the final newline. A change of wording in the check has to be repeated here.
const std::string kAmError =
    "Error - Authentication method (-am) must be 'Kesu-User', 'OS-User', 'HT-user', or 'PAM(service)'\n";
// Expected when HT-User meets LogonUser while the user switch is on. It then stands alone: the
// group message below is not added, although the default User groups would follow the same login
// name.
const std::string kHtImpersonation =
    "Error - you can't use HT-User and impersonate users\n"
    "  If you use HT-User authentication, you don't have to\n"
    "  create a separate OS account for each Kesu user. \n"
    "  Because of that, HT-User authenticated engines will\n"
    "  all run with the effective user ID of the service owner\n"
    "\n"
    "  If you're using HT-User authentication, you probably want\n"
    "  ImpersonateUser=NamedUser(kesu)\n";

// Expected when the groups would come from the login's name, either directly through LogonGroup or
// through User while ImpersonateUser is LogonUser and the user switch is off.
const std::string kHtLogonGroups =
    "Error - you can't use HT-User and take the logon user's groups\n"
    "        the names in a password file are not system accounts, so they choose no groups:\n"
    "        choose ImpersonateGroup=User (the groups of the ImpersonateUser account),\n"
    "        NamedGroup(group,...), or ServiceGroup to keep the service's own groups\n";
// The Kesu-User counterpart of the HT-User impersonation error. It too is reported without the
// group message that follows.
const std::string kKesuLogonUser =
    "Error - you can't use the Kesu-User authentication method and impersonate users\n"
    "        the service checks no system account for such a login, so LogonUser names nobody:\n"
    "        name the account the engines run as, ImpersonateUser=NamedUser(kesu), or choose\n"
    "        ImpersonateUser=ServiceOwner to run them with the service's own user ID\n";
// Covers LogonUser and LogonGroup as group values, and also User when that leads back to LogonUser
// with the user switch off.
const std::string kKesuLogonGroups =
    "Error - you can't use the Kesu-User authentication method and take the logon user's groups\n"
    "        the service checks no system account for such a login, so its name chooses no groups:\n"
    "        choose ImpersonateGroup=User (the groups of the ImpersonateUser account),\n"
    "        NamedGroup(group,...), or ServiceGroup to keep the service's own groups\n";

// Both arguments appear as they were configured, not in a normalised form: a method given as
// os-user is expected back in lower case.
std::string setuidWarning(const std::string& method, const std::string& path) {
    return "Warning - the engine that you named has the setuid bit enabled,\n"
           "          you may not want that bit set for the authentication\n"
           "          method that you have chosen (" + method + ")\n"
           " \t   To turn off the setuid bit, chmod u-s " + path + "\n";
}

// `engine` is the name as configured, `what` is either "it" or "directory" with its path, and
// `fix` is the path to put into the chown and chmod advice. For theirs/engine the engine keeps its
// relative name, while `what` and `fix` name the directory theirs below the work directory.
std::string ownerWarning(const std::string& engine, const std::string& account, const std::string& what,
                         const std::string& fix) {
    return "Warning - the engine that you named (" + engine + ") can be replaced by " + account + ": " + what +
           " belongs to that account,\n"
           "          which can then run programs of its choosing as every identity the engines take\n"
           "          To fix this, chown root " + fix + " and chmod 0755 " + fix + "\n";
}

// Takes its arguments in the same way as ownerWarning, without the account, since a write
// permission for group or others is not tied to one owner. This finding is an error, so cases that
// expect it also expect `ok` to be false.
std::string writableError(const std::string& engine, const std::string& what, const std::string& fix) {
    return "Error - the engine that you named (" + engine + ") can be replaced by others: " + what +
           " is writable by group or others\n"
           "        Please change the permissions (chmod go-w " + fix + ")\n";
}

// Gives each test its own directory with one good engine and a set of password files. The tests
// create and configure files by relative names, so both sides resolve against the same current
// directory.
class Verify : public testing::Test {
protected:
    void SetUp() override {
        // Every user may search the directory, as users who log in must to run an engine there.
        ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
        // Mode 0755 is the faultless baseline: executable for all, writable for its owner alone. A
        // case that doesn't name an engine therefore gets no finding about it.
        makeFile("engine", 0755);
        writeText("good.pw", "alice:$apr1$xyz\n");
        writeText("empty.pw", "");
        // This file and the next mark the limit for a first line from both sides: 1024 characters
        // before the newline count as junk, 1023 are accepted.
        writeText("long.pw", std::string(1024, 'a') + "\n");
        writeText("edge.pw", std::string(1023, 'a') + "\n");
    }
    WorkDir m_dir;
};

// One row of a table. `settings` lists just what differs from the defaults that check() fills in,
// and `err` is the complete expected text, so an unexpected extra finding fails the row as well.
// `ok` is stated separately because a warning leaves text without failing the check.
struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
    std::string err;
    bool ok;
};

// Uses EXPECT rather than ASSERT so that one wrong row doesn't hide the rows after it.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Adds the row's description to a failure message, which would otherwise point at the same
        // two lines for all rows.
        SCOPED_TRACE(c.what);
        Outcome out = check(c.settings);
        EXPECT_EQ(out.err, c.err);
        EXPECT_EQ(out.ok, c.ok);
    }
}

}  // namespace

TEST_F(Verify, AuthenticationAndPasswordFile) {
    // ServiceOwner keeps the impersonation rules quiet. With the default LogonUser, the HT-User
    // and Kesu-User rows would get an impersonation error on top of the text they are meant to
    // test.
    const std::map<std::string, std::string> owner = {{"ImpersonateUser", "ServiceOwner"}};
    // Copies the base map on each call, so the method of one row does not carry over to another.
    auto with = [&](const char* method) {
        auto s = owner;
        s["AuthenticationMethod"] = method;
        return s;
    };
    // Method names match in any letter case but must match as a whole: OS-Users, and
    // HT-User(good.pw without its parenthesis, are unknown methods rather than near matches. A
    // password file that is missing, empty or has an overlong first line gives a warning and still
    // passes, unlike the file with loose permissions further down.
    runCases({
        {"clean defaults", {}, "", true},
        {"os-user any case", with("os-user"), "", true},
        {"kesu-user any case", with("KESU-user"), "", true},
        {"unknown method", with("Nobody"), kAmError, false},
        {"empty method", with(""), kAmError, false},
        {"method that only starts with OS-User", with("OS-Users"), kAmError, false},
        {"method that only starts with HT-User", with("HT-Users(good.pw)"), kAmError, false},
        {"password file without its closing parenthesis", with("HT-User(good.pw"), kAmError, false},
        {"impersonation word as method", with("LogonUser"), kAmError, false},
        {"readable password file", with("ht-user(good.pw)"), "", true},
        {"first line of 1023 characters", with("HT-User(edge.pw)"), "", true},
        {"missing password file", with("HT-User(missing.pw)"),
         "Warning - Unable to open the HT-User password file missing.pw\n", true},
        {"no file name", with("HT-User"), "Warning - Unable to open the HT-User password file\n", true},
        {"empty password file", with("HT-User(empty.pw)"),
         "Warning - the HT-User password file (empty.pw) is empty or full of, um, junk\n", true},
        {"first line too long", with("HT-USER(long.pw)"),
         "Warning - the HT-User password file (long.pw) is empty or full of, um, junk\n", true},
    });

    // A file every login would refuse fails the check.
    writeText("open.pw", "alice:$apr1$xyz\n");
    // Needed in addition to writeText because the umask would normally take away the write
    // permission for others that this case depends on.
    ASSERT_EQ(::chmod("open.pw", 0666), 0);
    // The content is the same as in good.pw, which passes, so the mode 0666 alone accounts for the
    // error.
    Outcome open = check(with("HT-User(open.pw)"));
    EXPECT_FALSE(open.ok);
    EXPECT_EQ(open.err,
              "Error - the HT-User password file (open.pw) would be refused at every login: it is writable by group or "
              "others\n"
              "        nobody but root and the service's user may be able to change it or a directory above it\n");
}

// PAM quietly takes the stack of its service "other" for a service without a file: never by accident.
TEST_F(Verify, PamServiceNeedsAStackOfItsOwn) {
    // Two directories of the test's own stand in for the system's, so the result does not depend
    // on which PAM services the host has. One stack exists only in the first and another only in
    // the second, which shows that both are searched.
    ASSERT_EQ(::mkdir("etc-pam", 0755), 0);
    ASSERT_EQ(::mkdir("vendor-pam", 0755), 0);
    ASSERT_EQ(::mkdir("etc-pam/a-directory", 0755), 0);
    writeText("etc-pam/site", "auth required pam_unix.so\n");
    writeText("vendor-pam/vendor", "auth required pam_unix.so\n");
    // The fallback stack has to exist here: the row "missing" then proves that its presence
    // doesn't rescue a service without a stack.
    writeText("etc-pam/other", "auth required pam_permit.so\n");
    // A decoy for the lower-case rule. If the check looked up the name as typed, it would find
    // this file and wrongly accept MiXed.
    writeText("etc-pam/MiXed", "auth required pam_permit.so\n");
    // The order matters for the messages: a stack found nowhere is reported with its path in the
    // first directory, etc-pam/missing.
    const std::vector<std::string> dirs = {"etc-pam", "vendor-pam"};
    // Naming "other" outright is accepted, since it is then a deliberate choice. The name
    // ../etc-pam/site is refused although it would lead to an existing file, because a service
    // must be a plain file name and not a path.
    const struct {
        const char* service;
        bool ok;
        std::string err;
    } cases[] = {
        {"site", true, ""},
        {"vendor", true, ""},
        {"other", true, ""},
        {"missing", false,
         "Error - the PAM service missing has no stack of its own (etc-pam/missing is missing)\n"
         "        PAM would check its logins with the stack of the service 'other' instead\n"},
        {"a-directory", false, "Error - the PAM stack of service a-directory (etc-pam/a-directory) is not a file\n"},
        // PAM looks for the name in lower case: Site is site's stack, and MiXed's own file is never read.
        {"Site", true, ""},
        {"MiXed", false,
         "Error - the PAM service MiXed has no stack of its own (etc-pam/mixed is missing)\n"
         "        PAM would check its logins with the stack of the service 'other' instead\n"},
        {"../etc-pam/site", false, "Error - the PAM service name (../etc-pam/site) must be a file name in etc-pam\n"},
        {"..", false, "Error - the PAM service name (..) must be a file name in etc-pam\n"},
    };
    for (const auto& c : cases) {
        // Calls the PAM part directly, since this is where the directories can be passed in. The
        // rows after the loop go through verifyConfig instead.
        const Findings findings = checkPamService(c.service, dirs);
        EXPECT_EQ(!hasErrors(findings), c.ok) << c.service;
        EXPECT_EQ(textOf(findings), c.err) << c.service;
    }

    // The method's forms, through the whole check against the host's own directories.
    runCases({
        {"no stack for the named service", {{"AuthenticationMethod", "PAM(ukesud-no-such-stack)"}},
         "Error - the PAM service ukesud-no-such-stack has no stack of its own (/etc/pam.d/ukesud-no-such-stack is "
         "missing)\n        PAM would check its logins with the stack of the service 'other' instead\n",
         false},
        {"a name that is a path", {{"AuthenticationMethod", "pam(../passwd)"}},
         "Error - the PAM service name (../passwd) must be a file name in /etc/pam.d\n", false},
        {"a method that only starts with PAM", {{"AuthenticationMethod", "PAMELA"}}, kAmError, false},
    });
}

TEST_F(Verify, Impersonation) {
    // The two endings follow the quoted setting in the message. For ImpersonateUser=root the full
    // text is "Error - ImpersonateUser (root)" plus this ending.
    const std::string userForms = " is not LogonUser, ServiceOwner or NamedUser(user)\n";
    const std::string groupForms =
        " is not User, LogonUser, LogonGroup, ServiceOwner, ServiceGroup or NamedGroup(group,...)\n";
    // The switches decide which values are looked at. NamedUser(root) gives two errors by default,
    // one for the user ID and one for the groups; with ImpersonateUID=false only the groups error
    // remains, and with ImpersonateGroup=ServiceGroup as well there is none. An invalid user value
    // such as "bad" likewise goes unreported once neither the user switch nor the User groups need
    // it. In a NamedGroup list both ';' and ',' separate names, and each bad name gets its own
    // error in list order. The rows rely on the host calling user 0 and group 0 "root".
    runCases({
        {"bare HT-User with LogonUser", {{"AuthenticationMethod", "HT-User"}},
         "Warning - Unable to open the HT-User password file\n" + kHtImpersonation, false},
        {"HT-User with a file and LogonUser", {{"AuthenticationMethod", "HT-User(good.pw)"}}, kHtImpersonation, false},
        {"HT-User with LogonUser but no user switch, groups of the service",
         {{"AuthenticationMethod", "ht-user(good.pw)"}, {"ImpersonateUID", "FALSE"}, {"ImpersonateGroup", "ServiceGroup"}},
         "",
         true},
        // The User groups would be those of whatever name the password file holds ("root" among them).
        {"HT-User with LogonUser but no user switch, User groups",
         {{"AuthenticationMethod", "ht-user(good.pw)"}, {"ImpersonateUID", "FALSE"}},
         kHtLogonGroups, false},
        {"HT-User with LogonGroup",
         {{"AuthenticationMethod", "HT-User(good.pw)"}, {"ImpersonateUser", "NamedUser(root)"}, {"ImpersonateUID", "false"},
          {"ImpersonateGroup", "LogonGroup"}},
         kHtLogonGroups, false},
        {"missing NamedUser", {{"ImpersonateUser", "NamedUser(no-such-user-h1)"}},
         "Error - ImpersonateUser (NamedUser(no-such-user-h1)) names user 'no-such-user-h1', who has no account on "
         "this computer\n",
         false},
        {"NamedUser root", {{"ImpersonateUser", "nameduser(root)"}},
         "Error - ImpersonateUser (nameduser(root)) names user 'root', whose user ID is 0\n"
         "        engines run as the superuser only with ImpersonateUser=ServiceOwner\n"
         "Error - ImpersonateGroup (User) gives the engines the groups of user 'root', among them group ID 0\n"
         "        engines get the superuser's group only with ImpersonateGroup=ServiceGroup\n",
         false},
        {"NamedUser root for the groups only", {{"ImpersonateUser", "NamedUser(root)"}, {"ImpersonateUID", "false"}},
         "Error - ImpersonateGroup (User) gives the engines the groups of user 'root', among them group ID 0\n"
         "        engines get the superuser's group only with ImpersonateGroup=ServiceGroup\n",
         false},
        {"NamedUser root without either switch using it",
         {{"ImpersonateUser", "NamedUser(root)"}, {"ImpersonateUID", "false"}, {"ImpersonateGroup", "ServiceGroup"}},
         "", true},
        {"a NamedUser value that only begins with NamedUser", {{"ImpersonateUser", "NamedUserX(root)"}},
         "Error - ImpersonateUser (NamedUserX(root))" + userForms, false},
        {"a NamedUser value without its closing parenthesis", {{"ImpersonateUser", "NamedUser(root"}},
         "Error - ImpersonateUser (NamedUser(root)" + userForms, false},
        {"ServiceOwner", {{"ImpersonateUser", "ServiceOwner"}}, "", true},
        {"a user value of no known form", {{"ImpersonateUser", "root"}}, "Error - ImpersonateUser (root)" + userForms,
         false},
        {"NamedUser()", {{"ImpersonateUser", "NamedUser()"}}, "Error - ImpersonateUser (NamedUser()) names no user\n",
         false},
        {"no user switch and groups of the user's own choosing",
         {{"ImpersonateUser", "bad"}, {"ImpersonateUID", "false"}, {"ImpersonateGroup", "ServiceGroup"}},
         "",
         true},
        {"no user switch, but the User groups come from the user value",
         {{"ImpersonateUser", "bad"}, {"ImpersonateUID", "false"}},
         "Error - ImpersonateUser (bad)" + userForms,
         false},
        {"every group form", {{"ImpersonateUser", "ServiceOwner"}, {"ImpersonateGroup", "logongroup"}}, "", true},
        {"NamedGroup of group 0", {{"ImpersonateGroup", "NamedGroup(root)"}},
         "Error - ImpersonateGroup (NamedGroup(root)) names group 'root', whose group ID is 0\n"
         "        engines get the superuser's group only with ImpersonateGroup=ServiceGroup\n",
         false},
        {"a NamedGroup value that only begins with NamedGroup", {{"ImpersonateGroup", "NamedGroups(root)"}},
         "Error - ImpersonateGroup (NamedGroups(root))" + groupForms, false},
        {"a group value of no known form", {{"ImpersonateGroup", "Group(root)"}},
         "Error - ImpersonateGroup (Group(root))" + groupForms, false},
        {"NamedGroup()", {{"ImpersonateGroup", "NamedGroup()"}},
         "Error - ImpersonateGroup (NamedGroup()) names no group\n", false},
        {"every missing group of a list, and group 0",
         {{"ImpersonateGroup", "NamedGroup(no-such-group-a;root,no-such-group-b)"}},
         "Error - ImpersonateGroup (NamedGroup(no-such-group-a;root,no-such-group-b)) names group 'no-such-group-a', "
         "which does not exist on this computer\n"
         "Error - ImpersonateGroup (NamedGroup(no-such-group-a;root,no-such-group-b)) names group 'root', whose "
         "group ID is 0\n"
         "        engines get the superuser's group only with ImpersonateGroup=ServiceGroup\n"
         "Error - ImpersonateGroup (NamedGroup(no-such-group-a;root,no-such-group-b)) names group 'no-such-group-b', "
         "which does not exist on this computer\n",
         false},
        {"no group switch", {{"ImpersonateGroup", "NamedGroup()"}, {"ImpersonateGID", "false"}}, "", true},
        {"both wrong, both told",
         {{"ImpersonateUser", "kesu"}, {"ImpersonateGroup", "kesu"}},
         "Error - ImpersonateUser (kesu)" + userForms + "Error - ImpersonateGroup (kesu)" + groupForms,
         false},
    });

    // Nothing checks a Kesu-User login's name: it chooses neither the engine's user nor its groups, and
    // nothing is turned into the service's own (root's) identity behind the administrator's back.
    for (const char* logon : {"LogonUser", "logonuser"}) {
        SCOPED_TRACE(logon);
        // ImpersonateGroup stays at its default, User, yet a single error is expected: the user
        // problem is told once and not again for the groups that follow from it.
        Outcome out = check({{"AuthenticationMethod", "Kesu-User"}, {"ImpersonateUser", logon}});
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.err, kKesuLogonUser);
        // The value must come back as typed, letter case included: the check refuses the
        // combination instead of replacing it with another identity.
        EXPECT_EQ(out.values["ImpersonateUser"], logon);
    }
    // As a group value, LogonUser is as valid a form as LogonGroup, and both take their groups
    // from the login's name.
    for (const char* logon : {"LogonUser", "LOGONGROUP"}) {
        SCOPED_TRACE(logon);
        // NamedUser(root) with the user switch off is harmless here, because neither group value
        // refers to ImpersonateUser. That leaves the group error as the only finding.
        Outcome out = check(
            {{"AuthenticationMethod", "Kesu-User"}, {"ImpersonateUser", "NamedUser(root)"}, {"ImpersonateUID", "false"},
             {"ImpersonateGroup", logon}});
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.err, kKesuLogonGroups);
        EXPECT_EQ(out.values["ImpersonateGroup"], logon);
    }
    // Without the user switch, the default User groups follow LogonUser to the login's name.
    Outcome userGroups = check({{"AuthenticationMethod", "Kesu-User"}, {"ImpersonateUID", "false"}});
    EXPECT_FALSE(userGroups.ok);
    EXPECT_EQ(userGroups.err, kKesuLogonGroups);
    // The counterpart with the group switch off: LogonGroup is then not used, so it is neither
    // reported nor altered.
    Outcome off = check({{"AuthenticationMethod", "Kesu-User"},
                         {"ImpersonateUser", "ServiceOwner"},
                         {"ImpersonateGroup", "LogonGroup"},
                         {"ImpersonateGID", "false"}});
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.err, "");
    EXPECT_EQ(off.values["ImpersonateGroup"], "LogonGroup");
}

TEST_F(Verify, Engine) {
    // Each file below differs from a proper engine in one respect. Mode 0644 has no execute bit at
    // all, while 0610 has one for the group alone, which matters for the root case further down.
    makeFile("plain", 0644);
    makeFile("groupx", 0610);
    // The mode 04755 is a normal 0755 plus the setuid bit, so the warning about that bit is the
    // single finding expected.
    makeFile("setuid", 04755);
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    std::filesystem::create_directory("dir");
    // A socket gets its entry in the file system from bind. Listening is unnecessary because the
    // check is concerned with the type of the file, not with a connection.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A short relative name always fits the small fixed array sun_path; the full path of a work
    // directory might not.
    std::strcpy(addr.sun_path, "sock");
    // Also catches a failed socket call, since bind refuses the descriptor -1 that such a call
    // returns.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    auto engine = [](const char* path) { return std::map<std::string, std::string>{{"KesuExecutable", path}}; };
    // Findings that rule out a program altogether stand alone: a directory or a fifo is not
    // additionally reported as not executable. The text for the missing file comes from strerror,
    // so it follows the wording of the C library in use.
    std::vector<Case> cases = {
        {"no engine", engine(""), "You must provide an engine name (-engine=engine_name)\n", false},
        {"missing", engine("./missing"),
         "Error - can't interrogate the engine that you named (./missing)\n        " +
             std::string(std::strerror(ENOENT)) + "\n",
         false},
        {"directory", engine("dir"), "Error - the engine that you named (dir) appears to be a directory, not a program\n",
         false},
        {"character device", engine("/dev/null"),
         "Error - the engine that you named (/dev/null) appears to be a character device interface, not a program\n",
         false},
        {"fifo", engine("fifo"), "Error - the engine that you named (fifo) appears to be a pipe (FIFO), not a program\n",
         false},
        {"socket", engine("sock"),
         "Error - the engine that you named (sock) appears to be a network socket, not a program\n", false},
        {"not executable", engine("plain"),
         "Error - The engine that you named (plain) is not executable\n"
         "        Please change the permissions (chmod a+x plain)\n",
         false},
        {"setuid", {{"KesuExecutable", "setuid"}, {"AuthenticationMethod", "os-user"}},
         setuidWarning("os-user", "setuid"), true},
        // The strict policy is never chosen: an impersonation word as method gets the method error only.
        {"impersonation word as method", {{"AuthenticationMethod", "LogonUser"}}, kAmError, false},
    };
    // For another account the answer would depend on whether it is in the file's group, so the row
    // is added for root alone. ServiceOwner matters too: with the default LogonUser, mode 0610
    // would bring a warning that others have no execute permission.
    if (::geteuid() == 0) {
        // Root runs anything with an execute bit; root's own engine gets no word.
        cases.push_back({"any execute bit will do for root", {{"KesuExecutable", "groupx"}, {"ImpersonateUser", "ServiceOwner"}},
                         "", true});
    }
    runCases(cases);
    ::close(sock);
}

// Nobody but root and the service's own user may be able to replace the engine: group or others' write permission
// on it or on a directory above is an Error, another account's ownership a Warning that names the account.
TEST_F(Verify, EngineOwnership) {
    // Mode 0775 adds write permission for the group alone and 0757 for others alone, so each of
    // the two bits is tested by itself.
    makeFile("groupw", 0775);
    makeFile("otherw", 0757);
    std::filesystem::create_directory("open");
    // The explicit chmod is needed because create_directory applies the umask, which would usually
    // remove the write permission under test.
    ASSERT_EQ(::chmod("open", 0777), 0);
    // The engine itself is 0755, so the finding can only come from the directory above it: whoever
    // may write there can swap the file without writing to it.
    makeFile("open/engine", 0755);
    std::filesystem::create_directory("sticky");
    // With the sticky bit set, others may add files but can't rename or remove those of another
    // owner. The engine can't be swapped that way, so this directory is accepted although all may
    // write to it.
    ASSERT_EQ(::chmod("sticky", 01777), 0);
    makeFile("sticky/engine", 0755);
    // The link lies in the clean work directory and points into the open one. The expected error
    // names the target's directory, which shows that the path is judged after following the link.
    std::filesystem::create_symlink(m_dir / "open/engine", "link");
    const std::string openDir = m_dir / "open";
    // ServiceOwner keeps the access checks for users who log in out of the picture, leaving
    // ownership and write permission as the subject.
    auto engine = [](const char* path) {
        return std::map<std::string, std::string>{{"KesuExecutable", path}, {"ImpersonateUser", "ServiceOwner"}};
    };
    std::vector<Case> cases = {
        {"own engine", engine("engine"), "", true},
        {"group-writable", engine("groupw"), writableError("groupw", "it", "groupw"), false},
        {"writable by others", engine("otherw"), writableError("otherw", "it", "otherw"), false},
        {"in a directory others may write", engine("open/engine"),
         writableError("open/engine", "directory " + openDir, openDir), false},
        {"in a sticky directory", engine("sticky/engine"), "", true},
        {"through a link into such a directory", engine("link"), writableError("link", "directory " + openDir, openDir),
         false},
    };
    // Giving files to another account takes root's rights, so these rows exist only in a run as
    // root.
    if (::geteuid() == 0) {
        makeFile("nobodys", 0755, 65534);
        const passwd* nobody = ::getpwuid(65534);
        // The message uses the account's name when the host has one for this ID and the bare
        // number otherwise; getpwuid returns null in the second case.
        const std::string account = nobody ? "user '" + std::string(nobody->pw_name) + "'" : "user ID 65534";
        cases.push_back({"another account's", engine("nobodys"), ownerWarning("nobodys", account, "it", "nobodys"), true});
        std::filesystem::create_directory("theirs");
        ASSERT_EQ(::chown("theirs", 65534, 65534), 0);
        // Created by root and so owned by root: the warning comes from the owner of the directory
        // alone, and its advice names the directory instead of the engine.
        makeFile("theirs/engine", 0755);
        cases.push_back({"in another account's directory", engine("theirs/engine"),
                         ownerWarning("theirs/engine", account, "directory " + (m_dir / "theirs"), m_dir / "theirs"),
                         true});
    }
    runCases(cases);
}

// The identity the engines take must be able to reach and run the engine: an Error for a fixed one, a Warning for
// users who log in when others may not.
TEST_F(Verify, EngineAccessOfTheEnginesIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other accounts";
    const passwd* nobody = ::getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    // The names are copied into strings before the first check runs. getpwuid returns a pointer to
    // static storage that a later account lookup, such as one made by the check, may overwrite.
    const std::string named = "NamedUser(" + std::string(nobody->pw_name) + ")";
    // An ordinary group for the group-only engine (group 0 is an engine's only as the service's own).
    const group* filesGroup = ::getgrgid(65534);
    ASSERT_NE(filesGroup, nullptr);
    const std::string fileGroup = filesGroup->gr_name;
    std::filesystem::create_directory("closed");
    // Mode 0700 shuts out all but the owner at the directory, while the engine inside is
    // executable for all. This separates a missing search permission from a missing execute
    // permission.
    ASSERT_EQ(::chmod("closed", 0700), 0);
    makeFile("closed/engine", 0755);
    // Others may read but not execute this one: 0744 grants execution to the owner alone, which is
    // root here.
    makeFile("ownerOnly", 0744);
    makeFile("groupOnly", 0750);
    // The owner stays root and the group changes. With mode 0750, members of that group may run
    // the engine and others may not.
    ASSERT_EQ(::chown("groupOnly", 0, filesGroup->gr_gid), 0);
    const std::string closedDir = m_dir / "closed";
    const std::string asNobody = "can't be run as user '" + std::string(nobody->pw_name) + "' (ImpersonateUser=" + named + "): ";
    // `why` states which permission is absent and `fix` the path that chmod o+x has to be applied
    // to: the directory for closed/engine, the file itself for ownerOnly.
    auto error = [&](const std::string& engine, const std::string& why, const std::string& fix) {
        return "Error - the engine that you named (" + engine + ") " + asNobody + why + "\n"
               "        every login would end right after it is accepted; let them in (chmod o+x " + fix +
               ") or move the engine\n";
    };
    // A warning and not an error, because which accounts will log in is unknown in advance: the
    // owner or a member of the group could still run the engine.
    auto warning = [](const std::string& engine, const std::string& why) {
        return "Warning - the engine that you named (" + engine + ") can't be run by every user who logs in: " + why +
               "\n          the login of anyone who neither owns it nor shares its group ends right after it is "
               "accepted\n";
    };
    auto with = [](const std::string& engine, const std::string& user) {
        return std::map<std::string, std::string>{{"KesuExecutable", engine}, {"ImpersonateUser", user}};
    };
    // The same file changes its result with the identity. ownerOnly fails for the named user but
    // passes with the user switch off, as the engine then keeps the service's own user. groupOnly
    // passes when NamedGroup supplies the file's group and draws a warning for LogonUser.
    // closed/engine passes for ServiceOwner, since root is not held back by mode 0700.
    runCases({
        {"named user, closed directory", with("closed/engine", named),
         error("closed/engine", "directory " + closedDir + " gives them no search permission", closedDir), false},
        {"named user, no execute bit for others", with("ownerOnly", named),
         error("ownerOnly", "it gives them no execute permission", "ownerOnly"), false},
        {"named user who may", with("engine", named), "", true},
        {"named user, but no user switch",
         {{"KesuExecutable", "ownerOnly"}, {"ImpersonateUser", named}, {"ImpersonateUID", "false"}}, "", true},
        {"named user in the engine's group",
         {{"KesuExecutable", "groupOnly"}, {"ImpersonateUser", named}, {"ImpersonateGroup", "NamedGroup(" + fileGroup + ")"}},
         "", true},
        {"root as the service's owner", with("closed/engine", "ServiceOwner"), "", true},
        {"logon users, closed directory", with("closed/engine", "LogonUser"),
         warning("closed/engine", "directory " + closedDir + " gives others no search permission"), true},
        {"logon users, group only", with("groupOnly", "LogonUser"),
         warning("groupOnly", "it gives others no execute permission"), true},
    });
}

TEST_F(Verify, EveryStepReportsInOrder) {
    // One problem for each of three steps: HT-User names no password file, the engine doesn't
    // exist, and the default LogonUser conflicts with HT-User. The findings must come in that
    // order, and an error about the engine must not stop the impersonation check after it.
    Outcome out = check({{"AuthenticationMethod", "HT-User"}, {"KesuExecutable", "dir-that-is-not-there"}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.err, std::string("Warning - Unable to open the HT-User password file\n") +
                           "Error - can't interrogate the engine that you named (dir-that-is-not-there)\n        " +
                           std::strerror(ENOENT) + "\n" + kHtImpersonation);
    // Corrections stay even when the check fails.
    EXPECT_EQ(out.values["ServiceName"], "kesud-8060");

    // An unknown method does not end the check either: the engine is still examined and reported
    // second. No impersonation error follows, although LogonUser is still set.
    Outcome both = check({{"AuthenticationMethod", "bad"}, {"KesuExecutable", ""}});
    EXPECT_EQ(both.err, kAmError + "You must provide an engine name (-engine=engine_name)\n");
}

TEST_F(Verify, Names) {
    struct NameCase {
        const char* serviceName;
        const char* displayName;
        const char* port;
        const char* wantName;
        const char* wantDisplay;
    } cases[] = {
        {"", "", "8060", "kesud-8060", "kesud-8060"},
        {"prod", "", "8090", "prod", "prod-8090"},
        {"Kesu8090", "", "8090", "Kesu8090", "Kesu8090"},
        {"", "Sales", "8060", "kesud", "Sales"},
        {"prod", "Production", "8090", "prod", "Production"},
        // No port is refused, but the names are still made up for the listing.
        {"", "", "", "kesud-", "kesud-"},
        {"prod", "", "", "prod", "prod"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serviceName) + "/" + c.displayName + "/" + c.port);
        // All three settings are passed even when empty, so an empty port really replaces the
        // default one.
        Outcome out = check({{"ServiceName", c.serviceName}, {"DisplayName", c.displayName}, {"SockPort", c.port}});
        // A row is expected to pass exactly when its port isn't empty. The names are compared in
        // both cases, because they are filled in even when the check fails.
        EXPECT_EQ(out.ok, *c.port != '\0') << out.err;
        EXPECT_EQ(out.values["ServiceName"], c.wantName);
        EXPECT_EQ(out.values["DisplayName"], c.wantDisplay);
    }
}

TEST_F(Verify, OnlyTheLoginTypeIsChecked) {
    // The bad method and the empty engine would each be an error for a login service. Here they
    // draw no finding, and the empty ServiceName is not filled in, so the names are left alone for
    // this type as well.
    Outcome monitor = check({{"ServiceType", "logmonitor"}, {"AuthenticationMethod", "bad"}, {"KesuExecutable", ""}});
    EXPECT_TRUE(monitor.ok);
    EXPECT_EQ(monitor.err, "");
    EXPECT_EQ(monitor.values["ServiceName"], "");
    // Any other type would run a login service that skipped the login checks.
    for (const char* type : {"", "something"}) {
        // The type error is expected alone, without the errors for the method and the engine: an
        // unknown type ends the check before those steps.
        Outcome out = check({{"ServiceType", type}, {"AuthenticationMethod", "bad"}, {"KesuExecutable", ""}});
        EXPECT_FALSE(out.ok) << type;
        EXPECT_EQ(out.err, "Error - ServiceType (" + std::string(type) +
                               ") must be login or logmonitor (any letter case)\n")
            << type;
    }
    // Upper case is accepted as the login type, and the method error proves that the login checks
    // really ran.
    Outcome login = check({{"ServiceType", "LOGIN"}, {"AuthenticationMethod", "bad"}});
    EXPECT_FALSE(login.ok);
    EXPECT_EQ(login.err, kAmError);
}
