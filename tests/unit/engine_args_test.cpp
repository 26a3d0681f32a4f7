// The engine's argument vector and environment as the launch plan holds them,
// and what the service log shows of them.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ukesu/engine_interface.h"
#include "engine/launch_plan.h"

namespace {

class EngineArgs : public ::testing::Test {
protected:
    void SetUp() override { std::memset(&login, 0, sizeof login); }

    // The setters copy the text without a terminating NUL and rely on the zeroed block to end it.
    // A text that fills its field therefore has no NUL at all, and a shorter text written over a
    // longer one leaves the old tail in place.
    void setUser(const std::string& user) { std::memcpy(login.login_user, user.data(), user.size()); }
    void setPassword(const std::string& pw) { std::memcpy(login.login_passwd, pw.data(), pw.size()); }
    void setStartup(const std::string& startup) { std::memcpy(login.login_startup, startup.data(), startup.size()); }

    // The environment and arguments planned for `sslType`, as the process that becomes the engine has them.
    LaunchPlan plan(eSSLRequest sslType = SSL_DISABLE_SSL) {
        LaunchPlan made;
        // Settings are read from config on each call, so a test can change config and plan again.
        const LaunchSettings settings = launchSettingsFrom(config);
        planEnvironment(made, settings, login, sslType);
        // The 5 is what appears as -f=5 in the expected argument vectors.
        planArguments(made, settings, login, 5);
        made.finish();
        // Follows finish(), as the process ID goes into a plan that is already complete; here the
        // test process stands in for the engine.
        made.markProcess(getpid());
        return made;
    }

    static std::vector<std::string> strings(char* const* list) {
        std::vector<std::string> out;
        // Stops at the null pointer that ends the list, as exec does, so both lists must be
        // terminated before they are passed in.
        for (; *list != nullptr; ++list) out.emplace_back(*list);
        return out;
    }

    static std::vector<std::string> lines(std::string_view text) {
        std::istringstream in{std::string(text)};
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    CKesuDConfig config;
    tmnet_login_blk login{};
};

// Built with the ID of the test process, the same one that plan() passes to markProcess.
const std::string kMarker = std::string(kLaunchMarker) + std::to_string(getpid());

TEST_F(EngineArgs, WorkedExample) {
    config["KesuExecutable"] = "/usr/local/kesu/kesu";
    config["AuthenticationMethod"] = "OS-User";
    config.m_environment["KESUPATH"] = "/data";
    setUser("clerk1");
    setPassword("typed-secret");
    setStartup(std::string("ACC") + "   " + "MENU      " + std::string(30, ' '));

    const LaunchPlan made = plan();
    EXPECT_EQ(strings(made.envp.data()), (std::vector<std::string>{"$SSL_TYPE=P", "$SYSUID=clerk1",
                                                                    "$SYSUIDP=" + kMarker, "KESUPATH=/data"}));
    EXPECT_EQ(strings(made.argv.data()),
              (std::vector<std::string>{"/usr/local/kesu/kesu", "-f=5", "-ap=ACC", "-type=MENU"}));

    // Neither the marker nor the typed password reaches the log.
    EXPECT_EQ(lines(made.logText), (std::vector<std::string>{"Environment", "\t$SSL_TYPE=P", "\t$SYSUID=clerk1",
                                                             "\t$SYSUIDP", "\tKESUPATH=********",
                                                             "\"/usr/local/kesu/kesu\"", "\"-f=5\"", "\"-ap=ACC\"",
                                                             "\"-type=MENU\"", "<null>"}));
}

TEST_F(EngineArgs, PasswordHandedOnOnlyUnderKesuUser) {
    setPassword(std::string(21, 'p'));  // a full field, no NUL
    // The method name is compared without regard to case. Other methods get the marker, even a
    // name that is not known, so a misspelt setting does not hand the password on.
    const struct {
        const char* method;
        std::string expected;
    } cases[] = {
        {"Kesu-User", std::string(21, 'p')},
        {"kesu-user", std::string(21, 'p')},
        {"OS-User", kMarker},
        {"HT-User(/x)", kMarker},
        {"anything", kMarker},
    };
    for (const auto& c : cases) {
        config["AuthenticationMethod"] = c.method;
        const std::vector<std::string> environment = strings(plan().envp.data());
        // Entry 2 is $SYSUIDP, which sorts after $SSL_TYPE and $SYSUID.
        EXPECT_EQ(environment.at(2), "$SYSUIDP=" + c.expected) << c.method;
    }
}

// The marker carries the process ID of whichever process becomes the engine, filled in there.
TEST_F(EngineArgs, LaunchMarkerTakesTheEngineProcessID) {
    LaunchPlan made = plan();
    // The plan already carries this process's ID, so marking again must replace the digits, not
    // append to them. The values go from one digit to ten, the length of the largest 32-bit
    // process ID.
    for (const pid_t pid : {1, 42, 2147483647}) {
        made.markProcess(pid);
        EXPECT_EQ(strings(made.envp.data()).at(2), "$SYSUIDP=" + std::string(kLaunchMarker) + std::to_string(pid));
    }
}

TEST_F(EngineArgs, EnvironmentEntriesAndTheirLog) {
    config.m_environment["$sysuid"] = "old";
    config.m_environment["xSecret"] = "hidden-from-log";
    config.m_environment["XVISIBLE"] = "1";
    config.m_environment["DB_PASSWORD"] = "pa55word";
    config.m_environment["EMPTY"] = "";
    config["AuthenticationMethod"] = "Kesu-User";
    setUser(std::string(21, 'u'));
    setPassword("typed pw");
    const LaunchPlan made = plan(SSL_REQUIRE_SSL);
    // A name present in other letter case keeps its case and takes the new value.
    EXPECT_EQ(strings(made.envp.data()),
              (std::vector<std::string>{"$SSL_TYPE=S", "$sysuid=" + std::string(21, 'u'), "$SYSUIDP=typed pw",
                                        "DB_PASSWORD=pa55word", "EMPTY=", "xSecret=hidden-from-log", "XVISIBLE=1"}));
    // The environment file's values are masked in the log, as on the status page; the login's own entries show.
    const std::vector<std::string> logged = lines(made.logText);
    EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 7),
              (std::vector<std::string>{"Environment", "\t$SSL_TYPE=S", "\t$sysuid=" + std::string(21, 'u'),
                                        "\t$SYSUIDP", "\tDB_PASSWORD=********", "\tEMPTY=", "\tXVISIBLE=********"}));
    EXPECT_EQ(made.logText.find("typed pw"), std::string::npos);
    EXPECT_EQ(made.logText.find("pa55word"), std::string::npos);

    for (eSSLRequest outcome : {SSL_REJECT_CONN, SSL_DISABLE_SSL, SSL_ACCEPT_SSL, SSL_PREFER_SSL})
        EXPECT_EQ(strings(plan(outcome).envp.data())[0], "$SSL_TYPE=P") << outcome;
}

TEST_F(EngineArgs, ArgumentVectors) {
    // ap "ABC", db "D", NUL, blank; type "AB" and eight blanks; process "MY PROC" and blanks.
    const std::string fields =
        std::string("ABC") + std::string("D\0 ", 3) + "AB" + std::string(8, ' ') + "MY PROC" + std::string(23, ' ');
    // Configured values and startup fields are added one after the other, so -ap can occur twice:
    // X from config, then Y from the login. The configured process name is passed as -proc, the
    // startup one as -process. Markers match by exact case, so "-FMS_SERVER" is cut by position
    // into "-FM", "S_S" and "ERVER".
    const struct {
        const char* name;
        std::string startup;
        // Laid over a fresh configuration, whose executable is ../kesu. An empty executable still
        // takes the first slot, which keeps -f=5 in second place.
        std::map<std::string, std::string> config;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing usable", std::string(256, ' '), {}, {"../kesu", "-f=5"}},
        {"all NUL", std::string(), {}, {"../kesu", "-f=5"}},
        {"fields trimmed, interior blank kept, NUL ends text",
         std::string(fields.data(), 46),
         {},
         {"../kesu", "-f=5", "-ap=ABC", "-db=D", "-type=AB", "-process=MY PROC"}},
        {"configured values first",
         "Y",
         {{"KesuApplication", "X"}, {"KesuDatabase", "db 1"}, {"KesuProcessType", "T"}, {"KesuProcessName", "P"}},
         {"../kesu", "-f=5", "-ap=X", "-db=db 1", "-type=T", "-proc=P", "-ap=Y"}},
        {"fms marker", "-fms_serverACCDB", {}, {"../kesu", "-f=5", "-fms_server"}},
        {"odbc marker", "-odbc_server xyz", {}, {"../kesu", "-f=5", "-odbc_server"}},
        {"marker in capitals is startup fields", "-FMS_SERVER", {}, {"../kesu", "-f=5", "-ap=-FM", "-db=S_S",
                                                                       "-type=ERVER"}},
        {"commands disabled", "ACC", {{"ServiceEnableCmds", "FALSE"}}, {"../kesu", "-f=5"}},
        {"commands with no", "ACC", {{"ServiceEnableCmds", "no"}}, {"../kesu", "-f=5", "-ap=ACC"}},
        {"markers pass even with commands disabled", "-fms_server", {{"ServiceEnableCmds", "false"}},
         {"../kesu", "-f=5", "-fms_server"}},
        {"empty executable", "", {{"KesuExecutable", ""}}, {"", "-f=5"}},
    };
    for (const auto& c : cases) {
        // Drops the previous case's settings, which would otherwise add arguments to this one.
        config = CKesuDConfig();
        for (const auto& [key, value] : c.config) config[key] = value;
        // Needed because setStartup overwrites just as many bytes as it is given: "Y" after the
        // 46-byte case would keep the old tail.
        std::memset(login.login_startup, 0, sizeof login.login_startup);
        setStartup(c.startup);
        const LaunchPlan made = plan();
        EXPECT_EQ(strings(made.argv.data()), c.expected) << c.name;
        // strings() stops at the first null, so this separately proves that the terminator is the
        // last element.
        EXPECT_EQ(made.argv.back(), nullptr) << c.name;
    }
}

const auto stepKinds = [](const IdentitySteps& steps) {
    std::vector<IdentityStep::Kind> out;
    for (const IdentityStep& step : steps) out.push_back(step.kind);
    return out;
};

// A group of this host other than group 0, for settings that must pass.
std::string ordinaryGroup() {
    for (const char* name : {"nogroup", "daemon", "users"})
        if (const group* gr = getgrnam(name); gr != nullptr && gr->gr_gid != 0) return name;
    return "";
}

// The identity a plan takes on, decided before the fork; a refusal is a step that ends the start.
TEST(LaunchPlanIdentity, StepsFollowTheSettings) {
    tmnet_login_blk login{};
    std::memcpy(login.login_user, "root", 4);
    using K = IdentityStep::Kind;
    const std::string ordinary = ordinaryGroup();
    ASSERT_FALSE(ordinary.empty());
    const std::string kRootGroup = ": group ID 0 is the engines' only with ImpersonateGroup = ServiceGroup";
    const std::optional<Account> none;
    const std::optional<Account> alice = Account{4321, 4321, "x"};
    const std::optional<Account> toor = Account{0, 0, "toor"};
    const std::optional<Account> root = Account{0, 0, "root"};
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        std::optional<Account> account;  // the one the login was checked against
        std::vector<K> expected;
        std::string refusal;  // the last step's line when it refuses
    } cases[] = {
        {"both switches off", {{"ImpersonateUID", "false"}, {"ImpersonateGID", "false"}}, none, {}, ""},
        {"service owner keeps everything", {{"ImpersonateUser", "ServiceOwner"}, {"ImpersonateGroup", "ServiceGroup"}},
         none, {}, ""},
        {"logon user without a system account",
         {{"ImpersonateGroup", "ServiceGroup"}},
         none,
         {K::Refuse},
         "ERROR: can't impersonate the logon user: the authentication method names no system account"},
        {"logon user with the account of an OS-User login", {{"ImpersonateGroup", "ServiceGroup"}}, alice,
         {K::SetUid, K::UserNotRoot}, ""},
        {"groups of a login's account that is gone",
         {{"ImpersonateGroup", "LogonGroup"}},
         alice,
         {K::Refuse},
         "ERROR: can't impersonate the groups of x: no such account"},
        {"named group", {{"ImpersonateUID", "false"}, {"ImpersonateGroup", "NamedGroup(" + ordinary + ")"}}, none,
         {K::SetGid, K::NamedGroups, K::GroupsNotRoot}, ""},
        {"unknown group method", {{"ImpersonateGroup", "Whatever"}}, alice, {K::Refuse},
         "ERROR: can't impersonate group Whatever"},
        {"unknown user method", {{"ImpersonateGroup", "ServiceGroup"}, {"ImpersonateUser", "Someone"}}, alice,
         {K::Refuse}, "ERROR: can't impersonate Someone"},
        {"a value that only begins with NamedUser",
         {{"ImpersonateGroup", "ServiceGroup"}, {"ImpersonateUser", "NamedUserX(root)"}}, alice, {K::Refuse},
         "ERROR: can't impersonate NamedUserX(root)"},
        // Whatever the check said: no login and no named identity gives 0 unless the service's own was chosen.
        {"an OS-User login of an account with user ID 0", {{"ImpersonateGroup", "ServiceGroup"}}, toor, {K::Refuse},
         "ERROR: can't impersonate toor: user ID 0 is the engines' only with ImpersonateUser = ServiceOwner"},
        {"an OS-User login's groups holding group 0", {{"ImpersonateUID", "false"}, {"ImpersonateGroup", "LogonGroup"}},
         root, {K::Refuse}, "ERROR: can't impersonate the groups of root" + kRootGroup},
        {"NamedUser of user ID 0", {{"ImpersonateUser", "NamedUser(root)"}, {"ImpersonateGroup", "ServiceGroup"}}, none,
         {K::Refuse}, "ERROR: can't impersonate root: user ID 0 is the engines' only with ImpersonateUser = ServiceOwner"},
        {"User groups of an account in group 0", {{"ImpersonateUser", "NamedUser(root)"}, {"ImpersonateUID", "false"}},
         none, {K::Refuse}, "ERROR: can't impersonate the groups of root" + kRootGroup},
        {"NamedGroup of group 0", {{"ImpersonateUID", "false"}, {"ImpersonateGroup", "NamedGroup(" + ordinary + ",root)"}},
         none, {K::SetGid, K::Refuse}, "ERROR: can't impersonate group NamedGroup(" + ordinary + ",root)" + kRootGroup},
        {"Kesu-User: the logon name root is no account for the groups",
         {{"AuthenticationMethod", "Kesu-User"}, {"ImpersonateUID", "false"}, {"ImpersonateGroup", "LogonGroup"}}, none,
         {K::Refuse},
         "ERROR: can't impersonate the groups of the logon user: the authentication method names no system account"},
        {"HT-User: nor is a password-file name",
         {{"AuthenticationMethod", "HT-User(users.pw)"}, {"ImpersonateUID", "false"}}, none, {K::Refuse},
         "ERROR: can't impersonate the groups of the logon user: the authentication method names no system account"},
        {"ServiceOwner's own groups, root's included, by choice", {{"ImpersonateUser", "ServiceOwner"}}, none,
         {K::AccountGroups, K::SetGid}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKesuDConfig config;
        for (const auto& [key, value] : c.settings) config[key] = value;
        const IdentitySteps steps =
            planIdentity(launchSettingsFrom(config), login, AuthVerdict::accept(c.account));
        EXPECT_EQ(stepKinds(steps), c.expected);
        if (steps.empty()) continue;
        if (!c.refusal.empty()) {
            EXPECT_EQ(std::string_view(steps.back().line), c.refusal);
        }
        if (steps.front().kind == K::SetUid) {
            EXPECT_EQ(steps.front().id, 4321u);
        }
    }
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every method with every identity value, at a login of user "root", the check
// bypassed: a plan either refuses or gives the engine IDs other than 0 and other
// than the service's own, except where the administrator kept the service's.
TEST(LaunchPlanIdentity, NoCombinationFallsToZero) {
    tmnet_login_blk login{};
    std::memcpy(login.login_user, "root", 4);
    const std::string ordinary = ordinaryGroup();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody != nullptr && nobody->pw_uid != 0);
    const Account someone{nobody->pw_uid, nobody->pw_gid, "nobody"};
    using K = IdentityStep::Kind;
    size_t started = 0;
    for (const char* method : {"OS-User", "HT-User(users.pw)", "Kesu-User", "PAM"}) {
        for (const char* user : {"LogonUser", "ServiceOwner", "NamedUser(nobody)", "NamedUser(root)", "NamedUserX(nobody)",
                                 "NamedUser(nobody"}) {
            for (const std::string& group : {std::string("LogonGroup"), std::string("LogonUser"), std::string("User"),
                                             std::string("ServiceGroup"), "NamedGroup(" + ordinary + ")",
                                             std::string("NamedGroup(root)"), "NamedGroupX(" + ordinary + ")"}) {
                for (const char* uidSwitch : {"true", "false"}) {
                    for (const char* gidSwitch : {"true", "false"}) {
                        CKesuDConfig config;
                        config["AuthenticationMethod"] = method;
                        config["ImpersonateUser"] = user;
                        config["ImpersonateGroup"] = group;
                        config["ImpersonateUID"] = uidSwitch;
                        config["ImpersonateGID"] = gidSwitch;
                        const bool userKept = lower(uidSwitch) == "false" || lower(user) == "serviceowner";
                        const bool groupsKept = lower(gidSwitch) == "false" || lower(group) == "servicegroup" ||
                                                (lower(group) == "user" && lower(user) == "serviceowner");
                        const LaunchSettings settings = launchSettingsFrom(config);
                        std::vector<std::optional<Account>> accounts = {std::nullopt};
                        // The methods that check a system account name it in their verdict.
                        if (std::string(method) == "OS-User" || std::string(method) == "PAM")
                            accounts = {Account{0, 0, "root"}, someone};
                        for (const auto& account : accounts) {
                            SCOPED_TRACE(std::string(method) + " / " + user + " / " + group + " / " + uidSwitch + " / " +
                                         gidSwitch + " / login account " + (account ? account->name : "none"));
                            const IdentitySteps steps =
                                planIdentity(settings, login, AuthVerdict::accept(account));
                            if (!steps.empty() && steps.back().kind == K::Refuse) continue;
                            ++started;
                            bool setsUser = false, setsGroups = false, looksAtUser = false, looksAtGroups = false;
                            for (const IdentityStep& step : steps) {
                                const bool rootGroup =
                                    (step.kind == K::SetGid && step.id == 0) ||
                                    std::count(step.groups.begin(), step.groups.end(), 0u) > 0;
                                EXPECT_FALSE(step.kind == K::SetUid && step.id == 0 && !userKept);
                                EXPECT_FALSE(rootGroup && !groupsKept);
                                setsUser |= step.kind == K::SetUid;
                                setsGroups |= step.kind == K::AccountGroups || step.kind == K::NamedGroups;
                                looksAtUser |= step.kind == K::UserNotRoot;
                                looksAtGroups |= step.kind == K::GroupsNotRoot;
                            }
                            EXPECT_EQ(setsUser, !userKept);
                            EXPECT_TRUE(groupsKept || setsGroups);
                            // The process's IDs are looked at once more after the switch.
                            EXPECT_EQ(looksAtUser, !userKept);
                            EXPECT_EQ(looksAtGroups, !groupsKept);
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(started, 20u);
}

// The last look at the IDs: a process that still holds 0 does not become the engine.
TEST(LaunchPlanIdentity, HeldIdentityIsLookedAtLast) {
    const IdentitySteps user = {{IdentityStep::Kind::UserNotRoot, 0, {}, "user"}};
    EXPECT_EQ(applyIdentity(user).failed(), getuid() == 0 || geteuid() == 0);
    gid_t held[256];
    const int count = getgroups(256, held);
    ASSERT_GE(count, 0);
    const bool rootGroup = getgid() == 0 || getegid() == 0 || std::count(held, held + count, 0u) > 0;
    const IdentitySteps groups = {{IdentityStep::Kind::GroupsNotRoot, 0, {}, "groups"}};
    const IdentityFailure failure = applyIdentity(groups);
    EXPECT_EQ(failure.failed(), rootGroup);
    if (failure.failed()) {
        EXPECT_EQ(identityFailureLine(groups, failure), "groups");
    }

    // A PAM login takes its groups in the connection's process, whose session may add to them: the look at
    // the groups held is taken there after the session, and again by the engine's process, never before.
    LaunchPlan plan;
    plan.identity = {{IdentityStep::Kind::GroupsNotRoot, 0, {}, "groups"}, {IdentityStep::Kind::UserNotRoot, 0, {}, "user"}};
    EXPECT_FALSE(applyGroupsHere(plan).failed());
    EXPECT_EQ(plan.identityTaken, 0u);
    EXPECT_EQ(heldGroupsFailure(plan).failed(), rootGroup);
    plan.identity.erase(plan.identity.begin());
    EXPECT_FALSE(heldGroupsFailure(plan).failed());
}

}  // namespace
