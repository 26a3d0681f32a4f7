// The engine's argument vector and environment as the launch plan holds them,
// and what the service log shows of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "auth/launch_marker.h"
#include "engine/launch_plan.h"

namespace {

class EngineArgs : public ::testing::Test {
protected:
    void SetUp() override { std::memset(&login, 0, sizeof login); }

    void setUser(const std::string& user) { std::memcpy(login.login_user, user.data(), user.size()); }
    void setPassword(const std::string& pw) { std::memcpy(login.login_passwd, pw.data(), pw.size()); }
    void setStartup(const std::string& startup) { std::memcpy(login.login_startup, startup.data(), startup.size()); }

    // The environment and arguments planned for `sslType`, as the process that becomes the engine has them.
    LaunchPlan plan(eSSLRequest sslType = SSL_DISABLE_SSL) {
        LaunchPlan made;
        const LaunchSettings settings = launchSettingsFrom(config);
        planEnvironment(made, settings, login, sslType);
        planArguments(made, settings, login, 5);
        made.finish();
        made.markProcess(getpid());
        return made;
    }

    static std::vector<std::string> strings(char* const* list) {
        std::vector<std::string> out;
        for (; *list != nullptr; ++list) out.emplace_back(*list);
        return out;
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::istringstream in(text);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    CKesuDConfig config;
    tmnet_login_blk login{};
};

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
                                                             "\t$SYSUIDP", "\tKESUPATH=/data",
                                                             "\"/usr/local/kesu/kesu\"", "\"-f=5\"", "\"-ap=ACC\"",
                                                             "\"-type=MENU\"", "<null>"}));
}

TEST_F(EngineArgs, PasswordHandedOnOnlyUnderKesuUser) {
    setPassword(std::string(21, 'p'));  // a full field, no NUL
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
        EXPECT_EQ(environment.at(2), "$SYSUIDP=" + c.expected) << c.method;
    }
}

// The marker carries the process ID of whichever process becomes the engine, filled in there.
TEST_F(EngineArgs, LaunchMarkerTakesTheEngineProcessID) {
    LaunchPlan made = plan();
    for (const pid_t pid : {1, 42, 2147483647}) {
        made.markProcess(pid);
        EXPECT_EQ(strings(made.envp.data()).at(2), "$SYSUIDP=" + std::string(kLaunchMarker) + std::to_string(pid));
    }
}

TEST_F(EngineArgs, EnvironmentEntriesAndTheirLog) {
    config.m_environment["$sysuid"] = "old";
    config.m_environment["xSecret"] = "hidden-from-log";
    config.m_environment["XVISIBLE"] = "1";
    config["AuthenticationMethod"] = "Kesu-User";
    setUser(std::string(21, 'u'));
    setPassword("typed pw");
    const LaunchPlan made = plan(SSL_REQUIRE_SSL);
    // A name present in other letter case keeps its case and takes the new value.
    EXPECT_EQ(strings(made.envp.data()), (std::vector<std::string>{"$SSL_TYPE=S", "$sysuid=" + std::string(21, 'u'),
                                                                    "$SYSUIDP=typed pw", "xSecret=hidden-from-log",
                                                                    "XVISIBLE=1"}));
    const std::vector<std::string> logged = lines(made.logText);
    EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 5),
              (std::vector<std::string>{"Environment", "\t$SSL_TYPE=S", "\t$sysuid=" + std::string(21, 'u'),
                                        "\t$SYSUIDP", "\tXVISIBLE=1"}));
    EXPECT_EQ(made.logText.find("typed pw"), std::string::npos);

    for (eSSLRequest outcome : {SSL_REJECT_CONN, SSL_DISABLE_SSL, SSL_ACCEPT_SSL, SSL_PREFER_SSL})
        EXPECT_EQ(strings(plan(outcome).envp.data())[0], "$SSL_TYPE=P") << outcome;
}

TEST_F(EngineArgs, ArgumentVectors) {
    // ap "ABC", db "D", NUL, blank; type "AB" and eight blanks; process "MY PROC" and blanks.
    const std::string fields =
        std::string("ABC") + std::string("D\0 ", 3) + "AB" + std::string(8, ' ') + "MY PROC" + std::string(23, ' ');
    const struct {
        const char* name;
        std::string startup;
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
        config = CKesuDConfig();
        for (const auto& [key, value] : c.config) config[key] = value;
        std::memset(login.login_startup, 0, sizeof login.login_startup);
        setStartup(c.startup);
        const LaunchPlan made = plan();
        EXPECT_EQ(strings(made.argv.data()), c.expected) << c.name;
        EXPECT_EQ(made.argv.back(), nullptr) << c.name;
    }
}

// The identity a plan takes on, decided before the fork; a refusal is a step that ends the start.
TEST(LaunchPlanIdentity, StepsFollowTheSettings) {
    tmnet_login_blk login{};
    std::memcpy(login.login_user, "nobody-here", 11);
    const auto kinds = [](const std::vector<IdentityStep>& steps) {
        std::vector<IdentityStep::Kind> out;
        for (const IdentityStep& step : steps) out.push_back(step.kind);
        return out;
    };
    using K = IdentityStep::Kind;
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        bool osAccount;
        std::vector<K> expected;
        std::string refusal;  // the last step's line when it refuses
    } cases[] = {
        {"both switches off", {{"ImpersonateUID", "false"}, {"ImpersonateGID", "false"}}, false, {}, ""},
        {"service owner keeps everything", {{"ImpersonateUser", "ServiceOwner"}, {"ImpersonateGroup", "ServiceGroup"}},
         false, {}, ""},
        {"logon user without a system account",
         {{"ImpersonateGroup", "ServiceGroup"}},
         false,
         {K::Refuse},
         "ERROR: can't impersonate the logon user: the authentication method names no system account"},
        {"logon user with the account of an OS-User login", {{"ImpersonateGroup", "ServiceGroup"}}, true, {K::SetUid}, ""},
        {"groups of a login name that is no account",
         {{"ImpersonateGroup", "LogonGroup"}},
         true,
         {K::Refuse},
         "ERROR: can't impersonate the groups of nobody-here: no such account"},
        {"named group", {{"ImpersonateUID", "false"}, {"ImpersonateGroup", "NamedGroup(root)"}}, false,
         {K::SetGid, K::NamedGroups}, ""},
        {"unknown group method", {{"ImpersonateGroup", "Whatever"}}, true, {K::Refuse},
         "ERROR: can't impersonate group Whatever"},
        {"unknown user method", {{"ImpersonateGroup", "ServiceGroup"}, {"ImpersonateUser", "Someone"}}, true,
         {K::Refuse}, "ERROR: can't impersonate Someone"},
    };
    for (const auto& c : cases) {
        CKesuDConfig config;
        for (const auto& [key, value] : c.settings) config[key] = value;
        const AuthVerdict verdict = AuthVerdict::accept(c.osAccount ? std::optional<Account>(Account{4321, 4321, "nobody-here"})
                                                                    : std::nullopt);
        const std::vector<IdentityStep> steps = planIdentity(launchSettingsFrom(config), login, verdict);
        EXPECT_EQ(kinds(steps), c.expected) << c.name;
        if (steps.empty()) continue;
        if (!c.refusal.empty()) {
            EXPECT_EQ(steps.back().line, c.refusal) << c.name;
        }
        if (steps.back().kind == K::SetUid) {
            EXPECT_EQ(steps.back().id, 4321u) << c.name;
        }
    }
}

}  // namespace
