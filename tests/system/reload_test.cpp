// SIGHUP on a running login service: its configuration, engine environment and TLS context are read again and
// take effect for new connections, on the same listening socket unless the port or the address changed; a
// configuration that fails to load leaves the one in force.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_login.h"
#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// The inode of the socket listening on the TCP port (from /proc/net/tcp), or an empty text.
std::string listenerInode(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) return inode;
    }
    return "";
}

class Reload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(inSandbox()) << "run me through tests/system/sandbox-run";
        ASSERT_TRUE(m_svc.start()) << m_svc.stderrText();
        m_inode = listenerInode(m_svc.port());
        ASSERT_FALSE(m_inode.empty());
    }

    // Rewrites the .ini with `changes` over the values the service started with, sends SIGHUP and waits for the
    // reload's last line ("reload complete" or "reload refused"); returns that line's text.
    std::string reload(const std::map<std::string, std::string>& changes) {
        std::map<std::string, std::string> values = m_svc.config();
        for (const auto& [key, value] : changes) values[key] = value;
        m_svc.dir().writeIni(values);
        return hangUp();
    }

    std::string hangUp() {
        const size_t before = count(m_svc.serviceLogText(), "reload complete") + count(m_svc.serviceLogText(), "reload refused");
        EXPECT_EQ(::kill(m_svc.pid(), SIGHUP), 0);
        std::string log;
        EXPECT_TRUE(waitFor([&] {
            log = m_svc.serviceLogText();
            return count(log, "reload complete") + count(log, "reload refused") > before;
        })) << log;
        size_t last = 0;
        for (const char* end : {"reload complete", "reload refused"})
            if (const size_t at = log.rfind(end); at != std::string::npos) last = std::max(last, at);
        return log.substr(last, log.find('\n', last) - last);
    }

    Service m_svc{"hupsvc"};
    std::string m_inode;
};

// The measured fault was a service that SIGHUP ended. Now the edited .ini and .env take effect for the next login,
// on the socket that was listening all along.
TEST_F(Reload, SighupAppliesTheEditedFilesOnTheSameSocket) {
    m_svc.dir().writeEnv({{"KESU_RELOADED", "yes"}});
    EXPECT_EQ(hangUp(), "reload complete - listening on port " + std::to_string(m_svc.port()));
    EXPECT_TRUE(m_svc.running());
    EXPECT_EQ(listenerInode(m_svc.port()), m_inode);
    const std::string report = demoEngineReport(m_svc.port());
    EXPECT_TRUE(contains(report, "\nENV KESU_RELOADED=yes\n")) << report;

    EXPECT_EQ(reload({{"ServiceDisableLogins", "true"}}), "reload complete - listening on port " + std::to_string(m_svc.port()));
    const LoginOutcome refused = login(m_svc.port(), "kesu", "kesu-secret");
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.refusal, "Interactive logins disabled on this port");

    // The TLS context is made afresh too: with SSLMode=disabled there is none, and a TLS request is refused. The
    // file written here has no ServiceDisableLogins, so logins are back.
    EXPECT_EQ(reload({{"SSLMode", "disabled"}}), "reload complete - listening on port " + std::to_string(m_svc.port()));
    kesu::Connection tls("127.0.0.1", m_svc.port(), 10);
    EXPECT_EQ(tls.requestSSL('S'), std::optional<char>('R'));
    EXPECT_TRUE(login(m_svc.port(), "kesu", "kesu-secret").accepted);
    EXPECT_EQ(listenerInode(m_svc.port()), m_inode);
    EXPECT_TRUE(contains(m_svc.serviceLogText(), "reload - reading the configuration again\n"));
}

// A configuration that cannot be loaded is refused with a log line, and the one in force goes on serving: a value
// the check refuses, a certificate that cannot be read, a port that is taken, a change that needs a restart.
TEST_F(Reload, WhatFailsToLoadLeavesTheServiceAsItWas) {
    const int busyPort = freePort();
    Conn squatter;
    const int squatterFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(busyPort));
    ASSERT_EQ(::bind(squatterFd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(squatterFd, 1), 0);
    squatter = Conn(squatterFd);

    struct Case {
        std::map<std::string, std::string> changes;
        const char* refusal;
    } const cases[] = {
        {{{"SSLMode", "requierd"}},
         "reload refused - the configuration has errors: SSLMode (requierd) must be optional, required or disabled "
         "(any letter case); the configuration in force stays"},
        {{{"ServerCertificateFile", "/nonexistent/cert.pem"}}, "reload refused - can't initialize SSL: "},
        {{{"SockPort", std::to_string(busyPort)}}, "reload refused - can't listen on the new port: "},
        {{{"ServiceType", "logmonitor"}}, "reload refused - ServiceType changes only with a restart"},
        // Groups a Kesu-User login's name would choose (root's, for a login as root).
        {{{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "LogonGroup"}},
         "reload refused - the configuration has errors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        const std::string line = reload(c.changes);
        EXPECT_EQ(line.rfind(c.refusal, 0), 0u) << line;
        EXPECT_TRUE(contains(line, "the configuration in force stays")) << line;
        EXPECT_TRUE(m_svc.running());
        EXPECT_EQ(listenerInode(m_svc.port()), m_inode);
        EXPECT_TRUE(login(m_svc.port(), "kesu", "kesu-secret", "", 'S').accepted);
    }
    // The check's own finding is in the service log too.
    EXPECT_TRUE(contains(m_svc.serviceLogText(), "reload - Error - ")) << m_svc.serviceLogText();
    EXPECT_TRUE(contains(m_svc.serviceLogText(), "SSLMode")) << m_svc.serviceLogText();
    EXPECT_TRUE(contains(m_svc.serviceLogText(),
                         "reload - Error - you can't use the Kesu-User authentication method and take the logon "
                         "user's groups\n"))
        << m_svc.serviceLogText();
}

// A changed ListenAddress takes effect on the same port, also where the new address overlaps the one in force
// (every IPv4 address, then one of them, then back): the new socket listens before the old one is let go.
TEST_F(Reload, AChangedListenAddressTakesEffectOnTheSamePort) {
    const int port = m_svc.port();
    const std::string complete = "reload complete - listening on port " + std::to_string(port);
    ASSERT_TRUE(accepts("127.0.0.2", port));
    struct Step {
        const char* address;
        const char* shown;  // as the service log names it
        std::vector<const char*> taken, refused;
    } const steps[] = {
        {"127.0.0.1", "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"::1", "::1", {"::1"}, {"127.0.0.1"}},
        {"::", "::", {"::1", "127.0.0.2"}, {}},
        {"127.0.0.2", "127.0.0.2", {"127.0.0.2"}, {"127.0.0.1", "::1"}},
        {"0.0.0.0", "0.0.0.0", {"127.0.0.1", "127.0.0.2"}, {"::1"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.address);
        EXPECT_EQ(reload({{"ListenAddress", step.address}}), complete);
        EXPECT_TRUE(contains(m_svc.serviceLogText(), std::string("reload - listening address ") + step.shown));
        for (const char* host : step.taken) EXPECT_TRUE(accepts(host, port)) << host;
        for (const char* host : step.refused) EXPECT_FALSE(accepts(host, port)) << host;
        EXPECT_TRUE(contains(demoEngineReport(port, step.taken.front()), "Hello kesu"));
    }
    // The sharing that let the new socket in is gone: another user's process cannot bind the port.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kAlice.gid) != 0 || ::setuid(kAlice.uid) != 0) ::_exit(2);
        const int other = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::_exit(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A new port is bound before the old one is let go.
TEST_F(Reload, ANewPortIsListenedOnInsteadOfTheOld) {
    const int oldPort = m_svc.port();
    const int newPort = freePort();
    EXPECT_EQ(reload({{"SockPort", std::to_string(newPort)}}), "reload complete - listening on port " + std::to_string(newPort));
    EXPECT_TRUE(waitFor([&] { return !isListening(oldPort); }));
    EXPECT_TRUE(isListening(newPort));
    EXPECT_TRUE(contains(demoEngineReport(newPort), "Hello kesu")) << demoEngineReport(newPort);
    m_svc.config()["SockPort"] = std::to_string(newPort);
}

}  // namespace

namespace {

// `ukesud -reload` checks first, sends the reload and waits for the service's answer: 0 and "reloaded" when the new
// configuration is in force, 1 with the reasons when the check or the service refused it.
TEST_F(Reload, ReloadActionAnswersWithTheOutcome) {
    const auto reloadAction = [&] { return run({bin("ukesud"), "-reload", m_svc.dir().servicePath()}, "", 60); };
    const auto reloadsLogged = [&] { return count(m_svc.serviceLogText(), "reload - reading the configuration again"); };

    m_svc.set("ServiceDisableLogins", "true");
    m_svc.dir().writeIni(m_svc.config());
    RunResult r = reloadAction();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "reloaded\n");
    EXPECT_FALSE(login(m_svc.port(), "kesu", "kesu-secret", "", 'S').accepted) << "in force once -reload returned";

    // The check fails: the service is not even asked.
    std::map<std::string, std::string> bad = m_svc.config();
    bad["SSLMode"] = "requierd";
    m_svc.dir().writeIni(bad);
    const size_t before = reloadsLogged();
    r = reloadAction();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "Error - SSLMode (requierd) must be optional, required or disabled (any letter case)\n"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("Error - the configuration of hupsvc fails the check; the running service is left as "
                                "it is\n"))
        << r.err;
    EXPECT_EQ(reloadsLogged(), before) << m_svc.serviceLogText();

    // The check passes but the service refuses: its reasons come back.
    std::map<std::string, std::string> monitor = m_svc.config();
    monitor["ServiceType"] = "logmonitor";
    m_svc.dir().writeIni(monitor);
    r = reloadAction();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "reload refused - ServiceType changes only with a restart (login in force, logmonitor "
                                "in the file); the configuration in force stays\n"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("Error - hupsvc refused the reload; the configuration in force stays\n")) << r.err;
    EXPECT_TRUE(m_svc.running());
    EXPECT_EQ(listenerInode(m_svc.port()), m_inode);

    ASSERT_TRUE(m_svc.stop());
    r = reloadAction();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with("Error - hupsvc is not running\n")) << r.err;
}

}  // namespace
