// The configuration check: every message, its result and the values it corrects.
#include <gtest/gtest.h>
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

struct Outcome {
    bool ok = false;
    std::string err;
    propType values;
};

// The defaults with a usable engine, overridden by `settings`, then checked.
Outcome check(const std::map<std::string, std::string>& settings, const std::string& servicePath = "./") {
    Outcome out;
    out.values = CKesuDConfig().m_values;
    out.values["KesuExecutable"] = "./engine";
    for (const auto& [key, value] : settings) out.values[key] = value;
    testing::internal::CaptureStderr();
    out.ok = verifyConfig(out.values, servicePath);
    out.err = testing::internal::GetCapturedStderr();
    return out;
}

void makeFile(const char* name, mode_t mode, bool rootOwned = false) {
    writeText(name, "#!/bin/sh\n");
    // As root every new file is root's; hand it to someone else unless root is the point.
    if (::geteuid() == 0 && !rootOwned) {
        ASSERT_EQ(::chown(name, 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(name, mode), 0);
}

const std::string kAmError = "Error - Authentication method (-am) must be 'Kesu-User', 'OS-User', or 'HT-user'\n";
const std::string kHtImpersonation =
    "Error - you can't use HT-User and impersonate users\n"
    "  If you use HT-User authentication, you don't have to\n"
    "  create a separate OS account for each Kesu user. \n"
    "  Because of that, HT-User authenticated engines will\n"
    "  all run with the effective user ID of the service owner\n"
    "\n"
    "  If you're using HT-User authentication, you probably want\n"
    "  ImpersonateUser=NamedUser(kesu)\n";

const std::string kHtLogonGroups =
    "Error - you can't use HT-User and take the logon user's groups\n"
    "        the names in a password file are not system accounts, so they choose no groups:\n"
    "        choose ImpersonateGroup=User (the groups of the ImpersonateUser account),\n"
    "        NamedGroup(group,...), or ServiceGroup to keep the service's own groups\n";
const std::string kKesuLogonUser =
    "Error - you can't use the Kesu-User authentication method and impersonate users\n"
    "        the service checks no system account for such a login, so LogonUser names nobody:\n"
    "        name the account the engines run as, ImpersonateUser=NamedUser(kesu), or choose\n"
    "        ImpersonateUser=ServiceOwner to run them with the service's own user ID\n";
const std::string kKesuLogonGroups =
    "Error - you can't use the Kesu-User authentication method and take the logon user's groups\n"
    "        the service checks no system account for such a login, so its name chooses no groups:\n"
    "        choose ImpersonateGroup=User (the groups of the ImpersonateUser account),\n"
    "        NamedGroup(group,...), or ServiceGroup to keep the service's own groups\n";

std::string setuidWarning(const std::string& method, const std::string& path) {
    return "Warning - the engine that you named has the setuid bit enabled,\n"
           "          you may not want that bit set for the authentication\n"
           "          method that you have chosen (" + method + ")\n"
           " \t   To turn off the setuid bit, chmod u-s " + path + "\n";
}

std::string rootWarning(const std::string& path) {
    return "Warning - the engine that you named is owned by user 'root'\n"
           "          for the authentication method that you selected,\n"
           "          the engine should probably be owned by user 'kesu'\n"
           "\t   To fix this problem, chown kesu " + path + "\n";
}

class Verify : public testing::Test {
protected:
    void SetUp() override {
        makeFile("engine", 0755);
        writeText("good.pw", "alice:$apr1$xyz\n");
        writeText("empty.pw", "");
        writeText("long.pw", std::string(1024, 'a') + "\n");
        writeText("edge.pw", std::string(1023, 'a') + "\n");
    }
    WorkDir m_dir;
};

struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
    std::string err;
    bool ok;
};

void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome out = check(c.settings);
        EXPECT_EQ(out.err, c.err);
        EXPECT_EQ(out.ok, c.ok);
    }
}

}  // namespace

TEST_F(Verify, AuthenticationAndPasswordFile) {
    const std::map<std::string, std::string> owner = {{"ImpersonateUser", "ServiceOwner"}};
    auto with = [&](const char* method) {
        auto s = owner;
        s["AuthenticationMethod"] = method;
        return s;
    };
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
         "Warning - Unable to open the HT-User password filemissing.pw\n", true},
        {"no file name", with("HT-User"), "Warning - Unable to open the HT-User password file\n", true},
        {"empty password file", with("HT-User(empty.pw)"),
         "Warning - the HT-User password file (empty.pw) is empty or full of, um, junk\n", true},
        {"first line too long", with("HT-USER(long.pw)"),
         "Warning - the HT-User password file (long.pw) is empty or full of, um, junk\n", true},
    });
}

TEST_F(Verify, Impersonation) {
    const std::string userForms = " is not LogonUser, ServiceOwner or NamedUser(user)\n";
    const std::string groupForms =
        " is not User, LogonUser, LogonGroup, ServiceOwner, ServiceGroup or NamedGroup(group,...)\n";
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
        Outcome out = check({{"AuthenticationMethod", "Kesu-User"}, {"ImpersonateUser", logon}});
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.err, kKesuLogonUser);
        EXPECT_EQ(out.values["ImpersonateUser"], logon);
    }
    for (const char* logon : {"LogonUser", "LOGONGROUP"}) {
        SCOPED_TRACE(logon);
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
    Outcome off = check({{"AuthenticationMethod", "Kesu-User"},
                         {"ImpersonateUser", "ServiceOwner"},
                         {"ImpersonateGroup", "LogonGroup"},
                         {"ImpersonateGID", "false"}});
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.err, "");
    EXPECT_EQ(off.values["ImpersonateGroup"], "LogonGroup");
}

TEST_F(Verify, Engine) {
    makeFile("plain", 0644);
    makeFile("groupx", 0610);
    makeFile("setuid", 04755);
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    std::filesystem::create_directory("dir");
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "sock");
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    auto engine = [](const char* path) { return std::map<std::string, std::string>{{"KesuExecutable", path}}; };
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
        {"any execute bit will do", engine("groupx"), "", true},
        {"setuid", {{"KesuExecutable", "setuid"}, {"AuthenticationMethod", "os-user"}},
         setuidWarning("os-user", "setuid"), true},
        // The strict policy is never chosen: an impersonation word as method gets the method error only.
        {"impersonation word as method", {{"AuthenticationMethod", "LogonUser"}}, kAmError, false},
    };
    if (::geteuid() == 0) {
        makeFile("rootexe", 0755, true);
        makeFile("rootsuid", 04755, true);
        cases.push_back({"root-owned", engine("rootexe"), rootWarning("rootexe"), true});
        cases.push_back({"root-owned setuid", {{"KesuExecutable", "rootsuid"}, {"AuthenticationMethod", "OS-User"}},
                         setuidWarning("OS-User", "rootsuid") + rootWarning("rootsuid"), true});
    }
    runCases(cases);
    ::close(sock);
}

TEST_F(Verify, EveryStepReportsInOrder) {
    Outcome out = check({{"AuthenticationMethod", "HT-User"}, {"KesuExecutable", "dir-that-is-not-there"}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.err, std::string("Warning - Unable to open the HT-User password file\n") +
                           "Error - can't interrogate the engine that you named (dir-that-is-not-there)\n        " +
                           std::strerror(ENOENT) + "\n" + kHtImpersonation);
    // Corrections stay even when the check fails.
    EXPECT_EQ(out.values["ServiceName"], "kesud-8060");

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
        Outcome out = check({{"ServiceName", c.serviceName}, {"DisplayName", c.displayName}, {"SockPort", c.port}});
        EXPECT_EQ(out.ok, *c.port != '\0') << out.err;
        EXPECT_EQ(out.values["ServiceName"], c.wantName);
        EXPECT_EQ(out.values["DisplayName"], c.wantDisplay);
    }
}

TEST_F(Verify, OnlyTheLoginTypeIsChecked) {
    Outcome monitor = check({{"ServiceType", "logmonitor"}, {"AuthenticationMethod", "bad"}, {"KesuExecutable", ""}});
    EXPECT_TRUE(monitor.ok);
    EXPECT_EQ(monitor.err, "");
    EXPECT_EQ(monitor.values["ServiceName"], "");
    // Any other type would run a login service that skipped the login checks.
    for (const char* type : {"", "something"}) {
        Outcome out = check({{"ServiceType", type}, {"AuthenticationMethod", "bad"}, {"KesuExecutable", ""}});
        EXPECT_FALSE(out.ok) << type;
        EXPECT_EQ(out.err, "Error - ServiceType (" + std::string(type) +
                               ") must be login or logmonitor (any letter case)\n")
            << type;
    }
    Outcome login = check({{"ServiceType", "LOGIN"}, {"AuthenticationMethod", "bad"}});
    EXPECT_FALSE(login.ok);
    EXPECT_EQ(login.err, kAmError);
}
