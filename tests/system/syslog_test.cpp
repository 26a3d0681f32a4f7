// What a service sends to the system log, read from /dev/log inside the sandbox by a listener of the test's own
// (the sandbox's /dev has no log socket of the host's), and the client-address line of the service log.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engine_login.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// syslog priorities: facility * 8 + severity.
constexpr int kDaemonNotice = 3 * 8 + 5;
constexpr int kDaemonErr = 3 * 8 + 3;
constexpr int kAuthprivInfo = 10 * 8 + 6;
constexpr int kAuthprivNotice = 10 * 8 + 5;

struct Message {
    int priority = -1;
    std::string text;  // after the header "Mmm dd hh:mm:ss ukesud[PID]: "
    std::string raw;
};

// A datagram socket at /dev/log, as a syslog daemon has it.
class LogListener {
public:
    LogListener() {
        ::unlink(kPath);
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kPath);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot listen on /dev/log");
        ::chmod(kPath, 0666);
    }
    ~LogListener() {
        ::close(m_fd);
        ::unlink(kPath);
    }

    // Every message that arrives within `timeout` of the last one, until `done` holds for what has come.
    bool collectUntil(const std::function<bool(const std::vector<Message>&)>& done, Millis timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(m_messages)) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !receive(static_cast<int>(left.count()))) return done(m_messages);
        }
        return true;
    }
    // What has arrived already, without waiting.
    const std::vector<Message>& drain() {
        while (receive(0)) {
        }
        return m_messages;
    }

private:
    bool receive(int timeoutMs) {
        pollfd wait{m_fd, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1) return false;
        char buffer[8192];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        Message m;
        m.raw.assign(buffer, static_cast<size_t>(n));
        static const std::regex header(R"(^<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ukesud\[\d+\]: (.*)$)");
        std::smatch match;
        if (std::regex_match(m.raw, match, header)) {
            m.priority = std::stoi(match[1]);
            m.text = match[2];
        }
        m_messages.push_back(m);
        return true;
    }

    static constexpr const char* kPath = "/dev/log";
    int m_fd = -1;
    std::vector<Message> m_messages;
};

// The messages matching `pattern` (the whole text after the header) with this priority.
std::vector<Message> matching(const std::vector<Message>& all, int priority, const std::string& pattern) {
    std::vector<Message> found;
    const std::regex re(pattern);
    for (const Message& m : all)
        if (m.priority == priority && std::regex_match(m.text, re)) found.push_back(m);
    return found;
}

std::string dump(const std::vector<Message>& all) {
    std::string text;
    for (const Message& m : all) text += m.raw + "\n";
    return text;
}

class Syslog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(inSandbox()) << "run me through tests/system/sandbox-run"; }
};

// Start and stop reach facility daemon; each login one authpriv line with its client, user, method, transport and
// outcome (accepted, refused by the password check or by the service's rules); the service log names the client
// of every connection in one added line.
TEST_F(Syslog, LoginsAndServiceEventsReachTheSystemLog) {
    LogListener listener;
    Service svc("logsvc");
    svc.set("AuthenticationMethod", "OS-User").set("ImpersonateUser", "LogonUser");
    ASSERT_TRUE(svc.start());
    const std::string port = std::to_string(svc.port());
    ASSERT_TRUE(listener.collectUntil([&](const auto& all) {
        return !matching(all, kDaemonNotice, "service logsvc: started, servicing port " + port).empty();
    })) << dump(listener.drain());

    const LoginOutcome plain = login(svc.port(), "alice", "alice-secret");
    EXPECT_TRUE(plain.accepted) << plain.refusal;
    const LoginOutcome tls = login(svc.port(), "bob", "wrong-secret", "", 'S');
    EXPECT_FALSE(tls.accepted);
    // The status page is a connection but no login.
    Conn page = connectLoopback(svc.port());
    ASSERT_TRUE(page.send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_NE(page.recvAll().find("200"), std::string::npos);

    const std::string from = R"( from 127\.0\.0\.1 port \d+ )";
    const std::string accepted = "service logsvc: login accepted for alice" + from + R"(\(OS-User, plain\))";
    const std::string refused = "service logsvc: login refused for bob" + from + R"(\(OS-User, TLS\): .+)";
    ASSERT_TRUE(listener.collectUntil([&](const auto& all) {
        return matching(all, kAuthprivInfo, accepted).size() == 1 && matching(all, kAuthprivNotice, refused).size() == 1;
    })) << dump(listener.drain());

    // A refused reload names the key and the reason.
    svc.set("SSLMode", "requierd");
    svc.dir().writeIni(svc.config());
    ASSERT_EQ(::kill(svc.pid(), SIGHUP), 0);
    const std::string reloadRefused =
        R"(service logsvc: reload refused - the configuration has errors: SSLMode \(requierd\) must be optional, )"
        R"(required or disabled \(any letter case\); the configuration in force stays)";
    ASSERT_TRUE(listener.collectUntil([&](const auto& all) { return matching(all, kDaemonErr, reloadRefused).size() == 1; }))
        << dump(listener.drain());

    ASSERT_TRUE(svc.stop());
    const std::vector<Message>& all = listener.drain();
    EXPECT_EQ(matching(all, kDaemonNotice, "service logsvc: stopped").size(), 1u) << dump(all);
    EXPECT_EQ(matching(all, kAuthprivInfo, ".*").size() + matching(all, kAuthprivNotice, ".*").size(), 2u) << dump(all);
    for (const Message& m : all) EXPECT_GE(m.priority, 0) << "not a syslog line: " << m.raw;

    // One address line per connection, before the connection's first line of its own.
    const std::vector<std::string> log = lines(svc.serviceLogText());
    const std::regex addressLine(R"(connection from 127\.0\.0\.1 port \d+)");
    int addressLines = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (!std::regex_match(log[i], addressLine)) continue;
        ++addressLines;
        ASSERT_LT(i + 1, log.size());
        EXPECT_EQ(log[i + 1], "negotiateLogin - connected to client");
    }
    EXPECT_EQ(addressLines, 3) << svc.serviceLogText();
}

// A login the service's own rules refuse is a refused login too; Syslog=false sends nothing at all.
TEST_F(Syslog, RuleRefusalsAreLoggedAndSyslogFalseSendsNothing) {
    LogListener listener;
    {
        Service svc("rulesvc");
        svc.set("ServiceDisableLogins", "true");
        ASSERT_TRUE(svc.start());
        const LoginOutcome refused = login(svc.port(), "kesu", "kesu-secret");
        EXPECT_FALSE(refused.accepted);
        const std::string line = R"(service rulesvc: login refused for kesu from 127\.0\.0\.1 port \d+ )"
                                 R"(\(Kesu-User, plain\): Interactive logins disabled on this port)";
        EXPECT_TRUE(listener.collectUntil(
            [&](const auto& all) { return matching(all, kAuthprivNotice, line).size() == 1; }))
            << dump(listener.drain());
        ASSERT_TRUE(svc.stop());
    }
    const size_t before = listener.drain().size();

    Service quiet("quietsvc");
    quiet.set("Syslog", "false");
    ASSERT_TRUE(quiet.start());
    EXPECT_TRUE(login(quiet.port(), "kesu", "kesu-secret").accepted);
    EXPECT_TRUE(login(quiet.port(), "kesu", "kesu-secret", "", 'S').accepted);
    ASSERT_TRUE(quiet.stop());
    // Everything the service would have sent was sent before it ended.
    EXPECT_EQ(listener.drain().size(), before) << dump(listener.drain());
    EXPECT_NE(quiet.serviceLogText().find("connection from 127.0.0.1 port "), std::string::npos);
}

// A login refused through PAM: its authpriv line keeps PAM's reason and what the module said, which the client
// never reads.
TEST_F(Syslog, PamRefusalsKeepPamsReason) {
    LogListener listener;
    addUser("lapsed", 2250, "Secret#42");
    setShadowDays("lapsed", "19000", "", "", "1");
    writeFile("/etc/pam.d/ukesud-syslog", "auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
    Service svc("pamlogsvc");
    svc.set("AuthenticationMethod", "PAM(ukesud-syslog)").set("ImpersonateUser", "LogonUser");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    EXPECT_EQ(login(svc.port(), "lapsed", "Secret#42").refusal, "Password expired (account expired)");
    EXPECT_TRUE(login(svc.port(), "alice", "alice-secret").accepted);

    const std::string from = R"( from 127\.0\.0\.1 port \d+ )";
    const std::string refused = "service pamlogsvc: login refused for lapsed" + from +
                                R"(\(PAM, plain\): PAM service ukesud-syslog refused lapsed \(pam_acct_mgmt\): )"
                                R"(User account has expired - PAM error message: Your account has expired.*)";
    const std::string accepted = "service pamlogsvc: login accepted for alice" + from + R"(\(PAM, plain\))";
    EXPECT_TRUE(listener.collectUntil([&](const auto& all) {
        return matching(all, kAuthprivNotice, refused).size() == 1 && matching(all, kAuthprivInfo, accepted).size() == 1;
    })) << dump(listener.drain());
}

}  // namespace
