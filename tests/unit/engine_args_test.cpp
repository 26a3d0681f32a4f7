#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/ukesud.h"
#include "engine/launch_marker.h"

namespace {

class EngineArgs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/engine-args-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ASSERT_TRUE(d.m_log.open(m_dir + "/svc.log"));
        std::memset(&login, 0, sizeof login);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void setUser(const std::string& user) { std::memcpy(login.login_user, user.data(), user.size()); }
    void setPassword(const std::string& pw) { std::memcpy(login.login_passwd, pw.data(), pw.size()); }
    void setStartup(const std::string& startup) { std::memcpy(login.login_startup, startup.data(), startup.size()); }

    std::vector<std::string> logLines() {
        std::ifstream in(m_dir + "/svc.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    static std::vector<std::string> strings(char** list) {
        std::vector<std::string> out;
        for (; *list != nullptr; ++list) out.emplace_back(*list);
        return out;
    }

    std::vector<std::string> args() {
        std::vector<char*> storage;
        char** argv = d.createArgs(storage, login, 5);
        EXPECT_EQ(argv, storage.data());
        EXPECT_EQ(storage.back(), nullptr);
        return strings(argv);
    }

    CKesuD d;
    tmnet_login_blk login{};
    std::string m_dir;
};

const std::string kMarker = std::string(kLaunchMarker) + std::to_string(getpid());

TEST_F(EngineArgs, WorkedExample) {
    d.m_configInfo["KesuExecutable"] = "/usr/local/kesu/kesu";
    d.m_configInfo["AuthenticationMethod"] = "OS-User";
    d.m_configInfo.m_environment["KESUPATH"] = "/data";
    setUser("clerk1");
    setPassword("typed-secret");
    setStartup(std::string("ACC") + "   " + "MENU      " + std::string(30, ' '));

    std::string password;
    d.getPassword(password, login);
    EXPECT_EQ(password, kMarker);
    char** env = d.createEnv("clerk1", password, SSL_DISABLE_SSL);
    EXPECT_EQ(strings(env), (std::vector<std::string>{"$SSL_TYPE=P", "$SYSUID=clerk1", "$SYSUIDP=" + kMarker,
                                                      "KESUPATH=/data"}));
    EXPECT_EQ(args(), (std::vector<std::string>{"/usr/local/kesu/kesu", "-f=5", "-ap=ACC", "-type=MENU"}));

    // Neither the marker nor the typed password reaches the log.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Environment", "\t$SSL_TYPE=P", "\t$SYSUID=clerk1", "\t$SYSUIDP",
                                                    "\tKESUPATH=/data", "\"/usr/local/kesu/kesu\"", "\"-f=5\"",
                                                    "\"-ap=ACC\"", "\"-type=MENU\"", "<null>"}));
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
        d.m_configInfo["AuthenticationMethod"] = c.method;
        std::string password;
        d.getPassword(password, login);
        EXPECT_EQ(password, c.expected) << c.method;
    }
}

TEST_F(EngineArgs, EnvironmentEntriesAndTheirLog) {
    d.m_configInfo.m_environment["$sysuid"] = "old";
    d.m_configInfo.m_environment["xSecret"] = "hidden-from-log";
    d.m_configInfo.m_environment["XVISIBLE"] = "1";
    char** env = d.createEnv(std::string(21, 'u'), "typed pw", SSL_REQUIRE_SSL);
    // A name present in other letter case keeps its case and takes the new value.
    EXPECT_EQ(strings(env), (std::vector<std::string>{"$SSL_TYPE=S", "$sysuid=" + std::string(21, 'u'),
                                                      "$SYSUIDP=typed pw", "xSecret=hidden-from-log", "XVISIBLE=1"}));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Environment", "\t$SSL_TYPE=S", "\t$sysuid=" + std::string(21, 'u'),
                                                    "\t$SYSUIDP", "\tXVISIBLE=1"}));

    for (eSSLRequest outcome : {SSL_REJECT_CONN, SSL_DISABLE_SSL, SSL_ACCEPT_SSL, SSL_PREFER_SSL})
        EXPECT_EQ(strings(d.createEnv("u", "p", outcome))[0], "$SSL_TYPE=P") << outcome;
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
        CKesuD fresh;
        d.m_configInfo = fresh.m_configInfo;
        for (const auto& [key, value] : c.config) d.m_configInfo[key] = value;
        std::memset(login.login_startup, 0, sizeof login.login_startup);
        setStartup(c.startup);
        EXPECT_EQ(args(), c.expected) << c.name;
    }
}

}  // namespace
