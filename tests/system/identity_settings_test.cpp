// Who the engine runs as. Every identity setting either names a user and groups the service can take, or the
// service refuses to start (and the installer to install); an account that disappears while the service runs
// stops that login's engine, which never goes on with the service's own identity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine_login.h"
#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// Serves both as the password of the accounts the tests add and as that of the apr entry below, so
// changing it means making a new hash for that entry.
constexpr const char* kSecret = "Secret#42";
// An $apr1$ entry for kSecret.
constexpr const char* kAprEntry = "apr:$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.\n";

// The first of its lines; the configuration check's unit test has them all.
const std::string kHtLogonUser = "Error - you can't use HT-User and impersonate users\n";

const std::string kKesuLogonUser =
    "Error - you can't use the Kesu-User authentication method and impersonate users\n";
const std::string kKesuLogonGroups =
    "Error - you can't use the Kesu-User authentication method and take the logon user's groups\n";

// These two are the ends of messages; a test puts the setting and its value in front, as in "Error
// - ImpersonateUser (kesu)" followed by this text.
const std::string kUserForms = " is not LogonUser, ServiceOwner or NamedUser(user)\n";
const std::string kGroupForms = " is not User, LogonUser, LogonGroup, ServiceOwner, ServiceGroup or NamedGroup(group,...)\n";

// A password file in a directory of its own that only root may change.
std::string passwordFile(const ServiceDir& dir) {
    // The file holds the single user apr, so logins against it must use that name with kSecret.
    const std::string file = dir.path() + "/users.pw";
    writeFile(file, kAprEntry, 0600);
    return file;
}

}  // namespace

TEST(IdentitySettings, EngineRunsAsTheSettingsSay) {
    const std::string rootGroups = accountGroups("root");
    const std::string serviceGroups = ownGroups();
    const struct {
        const char* name;
        Settings settings;
        const char* user;
        std::string uid, gid, groups;
    } cases[] = {
        {"LogonUser with the account's groups",
         {{"AuthenticationMethod", "OS-User"}, {"ImpersonateUser", "LogonUser"}},
         "alice",
         ids(2001),
         ids(2001),
         groupList({2001, kStaffGid, kAuditGid})},
        {"NamedUser(bob) with bob's groups", {{"ImpersonateUser", "NamedUser(bob)"}}, "x", ids(2002), ids(2002),
         groupList({2002, kStaffGid})},
        {"ServiceOwner with the service account's groups", {{"ImpersonateUser", "ServiceOwner"}}, "x", ids(0), ids(0),
         rootGroups},
        {"OS-User: LogonUser with LogonGroup", {{"AuthenticationMethod", "OS-User"}, {"ImpersonateUser", "LogonUser"},
         {"ImpersonateGroup", "LogonGroup"}}, "alice", ids(2001), ids(2001), groupList({2001, kStaffGid, kAuditGid})},
        {"NamedGroup(a;b)",
         {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "NamedGroup(kesustaff;kesuaudit)"}},
         "x",
         ids(2000),
         ids(kStaffGid),
         groupList({kStaffGid, kAuditGid})},
        {"NamedGroup with every separator",
         {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "NamedGroup(,kesuaudit::kesustaff,)"}},
         "x",
         ids(2000),
         ids(kAuditGid),
         groupList({kStaffGid, kAuditGid})},
        {"ServiceGroup keeps the service's groups",
         {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "ServiceGroup"}},
         "x",
         ids(2000),
         ids(0),
         serviceGroups},
        {"ImpersonateGID false: the group value does not matter",
         {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGID", "FALSE"}, {"ImpersonateGroup", "Group(kesu)"}},
         "x",
         ids(2000),
         ids(0),
         serviceGroups},
        {"ImpersonateUID false: a user value the groups do not use does not matter",
         {{"ImpersonateUser", "NamedUser(nosuchuser)"}, {"ImpersonateUID", "False"}, {"ImpersonateGroup", "ServiceGroup"}},
         "x",
         ids(0),
         ids(0),
         serviceGroups},
        {"both switches off",
         {{"ImpersonateUser", "kesu"}, {"ImpersonateUID", "false"}, {"ImpersonateGroup", ""}, {"ImpersonateGID", "false"}},
         "x",
         ids(0),
         ids(0),
         serviceGroups},
        {"ImpersonateUID false: User takes the groups of the named user",
         {{"ImpersonateUser", "NamedUser(bob)"}, {"ImpersonateUID", "false"}},
         "x",
         ids(0),
         ids(2002),
         groupList({2002, kStaffGid})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(c.settings);
        ASSERT_TRUE(s.ok) << s.svc.stderrText();
        const LoginOutcome out = login(s.svc.port(), c.user, c.user == std::string("alice") ? kAlice.password : "pw");
        ASSERT_TRUE(out.accepted) << out.refusal;
        ASSERT_TRUE(out.engineSpoke()) << out.reportText << s.svc.serviceLogText();
        EXPECT_EQ(out.report.uid, c.uid);
        EXPECT_EQ(out.report.gid, c.gid);
        EXPECT_EQ(out.report.groups, c.groups);
        EXPECT_FALSE(contains(s.svc.serviceLogText(), "ERROR"));
    }
}

// A named account that changes while the service runs: the next login's engine takes it as it is now.
TEST(IdentitySettings, ChangedAccountReachesTheNextEngine) {
    addUser("shifty", 2404, kSecret, {kStaffGroup});
    // Old enough that the service trusts the files' time stamps (changed two seconds ago), so only their change tells.
    const auto settled = [] {
        struct stat passwd {}, group {};
        const time_t now = ::time(nullptr);
        return ::stat("/etc/passwd", &passwd) == 0 && ::stat("/etc/group", &group) == 0 &&
               now - passwd.st_ctim.tv_sec >= 2 && now - group.st_ctim.tv_sec >= 2;
    };
    ASSERT_TRUE(waitFor(settled, 5s, 50ms));
    Started s(Settings{{"ImpersonateUser", "NamedUser(shifty)"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();
    for (const uid_t uid : {2404u, 2414u, 2424u}) {
        SCOPED_TRACE(uid);
        if (uid != 2404) {
            removeAccount("shifty");
            addUser("shifty", uid, kSecret, {kStaffGroup});
        }
        const LoginOutcome out = login(s.svc.port(), "x", "pw");
        ASSERT_TRUE(out.engineSpoke()) << out.reportText << s.svc.serviceLogText();
        EXPECT_EQ(out.report.uid, ids(uid));
        EXPECT_EQ(out.report.gid, ids(uid));
        EXPECT_EQ(out.report.groups, groupList({uid, kStaffGid}));
    }
    removeAccount("shifty");
}

// Values that name no identity would leave the engine with the service's own (root's) user or groups.
TEST(IdentitySettings, ValuesThatNameNoIdentityStopTheStart) {
    ServiceDir files("idfiles");
    const std::string file = passwordFile(files);
    const struct {
        const char* name;
        Settings settings;
        std::string error;
    } cases[] = {
        {"a bare account name", {{"ImpersonateUser", "kesu"}}, "Error - ImpersonateUser (kesu)" + kUserForms},
        {"a value that only begins with NamedUser", {{"ImpersonateUser", "nameduserX(bob)"}},
         "Error - ImpersonateUser (nameduserX(bob))" + kUserForms},
        {"NamedUser without its closing parenthesis", {{"ImpersonateUser", "NamedUser(bob"}},
         "Error - ImpersonateUser (NamedUser(bob)" + kUserForms},
        {"NamedUser of user ID 0", {{"ImpersonateUser", "NamedUser(root)"}, {"ImpersonateGroup", "ServiceGroup"}},
         "Error - ImpersonateUser (NamedUser(root)) names user 'root', whose user ID is 0\n"},
        {"NamedGroup of group ID 0", {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "NamedGroup(root)"}},
         "Error - ImpersonateGroup (NamedGroup(root)) names group 'root', whose group ID is 0\n"},
        {"a group value that only begins with NamedGroup", {{"ImpersonateGroup", "NamedGroupX(kesustaff)"}},
         "Error - ImpersonateGroup (NamedGroupX(kesustaff))" + kGroupForms},
        {"Kesu-User without an ImpersonateUser line", {{"ImpersonateUser", "<unset>"}}, kKesuLogonUser},
        {"Kesu-User with LogonUser", {{"ImpersonateUser", "LogonUser"}}, kKesuLogonUser},
        {"HT-User with LogonGroup",
         {{"AuthenticationMethod", "HT-User(" + file + ")"}, {"ImpersonateUser", "NamedUser(kesu)"},
          {"ImpersonateGroup", "LogonGroup"}},
         "Error - you can't use HT-User and take the logon user's groups\n"},
        {"an empty value", {{"ImpersonateUser", ""}}, "Error - ImpersonateUser ()" + kUserForms},
        {"NamedUser()", {{"ImpersonateUser", "NamedUser()"}}, "Error - ImpersonateUser (NamedUser()) names no user\n"},
        {"NamedUser without a name", {{"ImpersonateUser", "NamedUser"}},
         "Error - ImpersonateUser (NamedUser) names no user\n"},
        {"a NamedUser without an account", {{"ImpersonateUser", "NamedUser(nosuchuser)"}},
         "Error - ImpersonateUser (NamedUser(nosuchuser)) names user 'nosuchuser', who has no account on this "
         "computer\n"},
        {"ImpersonateUID false, but User takes the groups of a missing account",
         {{"ImpersonateUser", "NamedUser(nosuchuser)"}, {"ImpersonateUID", "false"}},
         "Error - ImpersonateUser (NamedUser(nosuchuser)) names user 'nosuchuser', who has no account on this "
         "computer\n"},
        {"a group form that does not exist", {{"ImpersonateGroup", "Group(kesu)"}},
         "Error - ImpersonateGroup (Group(kesu))" + kGroupForms},
        {"a bare group name", {{"ImpersonateGroup", "kesustaff"}}, "Error - ImpersonateGroup (kesustaff)" + kGroupForms},
        {"NamedGroup()", {{"ImpersonateGroup", "NamedGroup()"}},
         "Error - ImpersonateGroup (NamedGroup()) names no group\n"},
        {"NamedGroup of separators only", {{"ImpersonateGroup", "NamedGroup(,;)"}},
         "Error - ImpersonateGroup (NamedGroup(,;)) names no group\n"},
        {"a NamedGroup list with a missing group", {{"ImpersonateGroup", "NamedGroup(kesustaff,nosuchgroup)"}},
         "Error - ImpersonateGroup (NamedGroup(kesustaff,nosuchgroup)) names group 'nosuchgroup', which does not "
         "exist on this computer\n"},
        {"LogonUser with a password file",
         {{"AuthenticationMethod", "HT-User(" + file + ")"}, {"ImpersonateUser", "LogonUser"}},
         kHtLogonUser},
        {"LogonUser with a password file in any letter case",
         {{"AuthenticationMethod", "ht-user(" + file + ")"}, {"ImpersonateUser", "logonuser"}},
         kHtLogonUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(c.settings);
        if (s.ok) {
            const LoginOutcome out = login(s.svc.port(), "apr", kSecret);
            ADD_FAILURE() << "the service started; a login's engine runs with the IDs " << out.report.uid << " / "
                          << out.report.gid;
            continue;
        }
        EXPECT_TRUE(s.svc.waitExit());
        EXPECT_TRUE(contains(s.svc.stderrText(), c.error)) << s.svc.stderrText();
        EXPECT_FALSE(isListening(s.svc.port()));
    }

    // Without the user switch, LogonUser under a password file names nobody the engine becomes.
    Started off(Settings{{"AuthenticationMethod", "HT-User(" + file + ")"},
                         {"ImpersonateUser", "LogonUser"},
                         {"ImpersonateUID", "false"},
                         {"ImpersonateGroup", "ServiceGroup"}});
    ASSERT_TRUE(off.ok) << off.svc.stderrText();
    const LoginOutcome out = login(off.svc.port(), "apr", kSecret);
    ASSERT_TRUE(out.engineSpoke()) << out.reportText;
    EXPECT_EQ(out.report.uid, ids(0));
}

TEST(IdentitySettings, InstallerRefusesTheSameValues) {
    // One value of an unknown form and one known form without a name, so both the user and the
    // group setting are tried through the installer.
    for (const std::string& setting : {std::string("-ImpersonateUser=kesu"), std::string("-ImpersonateGroup=NamedGroup()")}) {
        SCOPED_TRACE(setting);
        ServiceDir dir("badidentity");
        const RunResult r = run({bin("ukesud"), "-install", "-name=badidentity", "-port=" + std::to_string(freePort()),
                                 "-engine=" + engine(), "-AM=Kesu-User", setting},
                                "", 60, {}, dir.path());
        // The prefix fits both ImpersonateUser and ImpersonateGroup messages, so one check serves
        // both rounds.
        EXPECT_TRUE(contains(r.err, "Error - Impersonate")) << r.err;
        EXPECT_FALSE(contains(r.err, "Installation Complete")) << r.err;
        // A refusal has to come before anything is written: neither the service's directory nor
        // the init script may show a trace of the attempt.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        EXPECT_FALSE(exists("/etc/init.d/badidentity"));
    }
}

// Under Kesu-User nothing checked the name a client gives, so its groups must not become the engine's, nor
// may the service's own (root's) groups take their place: such a service does not start, and an installer
// refuses it.
TEST(IdentitySettings, KesuUserLoginsNeverChooseTheirGroups) {
    for (const char* value : {"LogonUser", "logongroup"}) {
        SCOPED_TRACE(value);
        Started s(Settings{{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", value}});
        if (s.ok) {
            const LoginOutcome out = login(s.svc.port(), "root", "anything");
            ADD_FAILURE() << "the service started; a login as root gets the group IDs " << out.report.gid << " / "
                          << out.report.groups;
            continue;
        }
        EXPECT_TRUE(s.svc.waitExit());
        EXPECT_TRUE(contains(s.svc.stderrText(), kKesuLogonGroups)) << s.svc.stderrText();
        EXPECT_FALSE(isListening(s.svc.port()));
    }
    ServiceDir dir("kesugroups");
    const RunResult r = run({bin("ukesud"), "-install", "-name=kesugroups", "-port=" + std::to_string(freePort()),
                             "-engine=" + engine(), "-AM=Kesu-User", "-ImpersonateUser=NamedUser(kesu)",
                             "-ImpersonateGroup=LogonGroup"},
                            "", 60, {}, dir.path());
    EXPECT_TRUE(contains(r.err, kKesuLogonGroups)) << r.err;
    EXPECT_FALSE(contains(r.err, "Installation Complete")) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// An OS-User login whose account has user ID 0, or group 0 among its groups: the check cannot know such a
// login beforehand, so the engine's start refuses it, and only it.
TEST(IdentitySettings, LoginsOfTheSuperusersIdentityStartNoEngine) {
    addUser("toor", 0, kSecret);
    addUser("wheel1", 2406, kSecret, {"root"});
    const struct {
        const char* name;
        Settings settings;
        const char* user;
        std::string logLine;
    } cases[] = {
        {"an account with user ID 0",
         {{"AuthenticationMethod", "OS-User"}, {"ImpersonateUser", "LogonUser"}, {"ImpersonateGroup", "ServiceGroup"}},
         "toor", "ERROR: can't impersonate toor: user ID 0 is the engines' only with ImpersonateUser = ServiceOwner"},
        {"an account in group 0", {{"AuthenticationMethod", "OS-User"}, {"ImpersonateUser", "LogonUser"}}, "wheel1",
         "ERROR: can't impersonate the groups of wheel1: group ID 0 is the engines' only with ImpersonateGroup = "
         "ServiceGroup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(c.settings);
        ASSERT_TRUE(s.ok) << s.svc.stderrText();
        kesu::Connection conn("127.0.0.1", s.svc.port(), 10);
        const kesu::LoginBlock block = kesu::buildLoginBlock({c.user, kSecret, "h", "", 0, 0});
        ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
        ASSERT_TRUE(conn.readVerdict().accepted);
        EXPECT_EQ(conn.recvAll(), "");
        EXPECT_TRUE(waitFor([&] { return contains(s.svc.serviceLogText(), c.logLine + "\n"); }))
            << s.svc.serviceLogText();
        // Another user of the same service still gets an engine of its own.
        const LoginOutcome alice = login(s.svc.port(), "alice", kAlice.password);
        ASSERT_TRUE(alice.engineSpoke()) << alice.reportText << s.svc.serviceLogText();
        EXPECT_EQ(alice.report.uid, ids(2001));
    }
    removeAccount("toor");
    removeAccount("wheel1");
}

// Accounts and groups named in valid settings that vanish while the service runs: the login has its
// acceptance, but no engine starts, and the service log says why.
TEST(IdentitySettings, IdentitiesGoneAfterTheStartStopTheEngine) {
    const struct {
        const char* name;
        Settings settings;
        std::string gone;  // the account or group removed after the start ("" removes nothing)
        std::string logLine;
    } cases[] = {
        {"User groups of a NamedUser removed, without the user switch",
         {{"ImpersonateUser", "NamedUser(ghost1)"}, {"ImpersonateUID", "false"}},
         "ghost1",
         "ERROR: can't impersonate the groups of ghost1: no such account"},
        {"NamedUser removed", {{"ImpersonateUser", "NamedUser(ghost2)"}, {"ImpersonateGroup", "ServiceGroup"}},
         "ghost2",
         "ERROR: can't impersonate NamedUser(ghost2)"},
        {"a group of NamedGroup removed",
         {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "NamedGroup(kesustaff,ghost3)"}},
         "ghost3",
         "ERROR: can't impersonate group NamedGroup(kesustaff,ghost3)"},
    };
    addUser("ghost1", 2401, kSecret);
    addUser("ghost2", 2402, kSecret);
    addUser("ghost3", 2403, kSecret);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(c.settings);
        ASSERT_TRUE(s.ok) << s.svc.stderrText();
        if (!c.gone.empty()) removeAccount(c.gone);
        kesu::Connection conn("127.0.0.1", s.svc.port(), 10);
        const kesu::LoginBlock block = kesu::buildLoginBlock({"apr", kSecret, "h", "", 0, 0});
        ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
        // The client holds its acceptance, then sees the connection close: no engine ever speaks.
        ASSERT_TRUE(conn.readVerdict().accepted);
        EXPECT_EQ(conn.recvAll(), "");
        EXPECT_TRUE(waitFor([&] { return contains(s.svc.serviceLogText(), c.logLine + "\n"); }))
            << s.svc.serviceLogText();
        EXPECT_FALSE(contains(s.svc.serviceLogText(), "Environment\n"));
    }
}
