// Admission before login, end to end: distinct loopback sources (127.0.0.2, 127.0.0.3, ...) against a real
// service. An idle flood from one source is held to its cap while logins from another all succeed; the cap on
// all connections in their login; penalties after repeated failures and after a dead connection process, which
// end when their time has passed; exempt sources; the status page; the settings and the listen backlog rebuilt
// on SIGHUP. Refused connections are closed at once, before any process, and logged once per source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admission_probe.h"
#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// True when the peer has closed or sent something (nothing waits for more).
bool readableNow(const Conn& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

// `n` connections from `source` that say one byte (so that each is due a process) and then nothing.
std::vector<Conn> flood(const std::string& source, int port, size_t n) {
    std::vector<Conn> conns;
    for (size_t i = 0; i < n; ++i) {
        conns.push_back(connectFrom(source, port));
        EXPECT_TRUE(conns.back() && conns.back().send("k")) << source << " connection " << i;
    }
    return conns;
}

// The backlog of the socket listening on `port`, as ss shows it (Send-Q of a listening socket).
std::string listenBacklog(int port) {
    const RunResult r = run({"ss", "-Hltn", "sport = :" + std::to_string(port)});
    std::istringstream fields(r.out);
    std::string state, recvQ, sendQ;
    fields >> state >> recvQ >> sendQ;
    return sendQ;
}

std::string reload(Service& svc, const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> values = svc.config();
    for (const auto& [key, value] : changes) values[key] = value;
    svc.dir().writeIni(values);
    const auto ends = [&] { return count(svc.serviceLogText(), "reload complete") + count(svc.serviceLogText(), "reload refused"); };
    const size_t before = ends();
    EXPECT_EQ(kill(svc.pid(), SIGHUP), 0);
    EXPECT_TRUE(waitFor([&] { return ends() > before; })) << svc.serviceLogText();
    return svc.serviceLogText();
}

}  // namespace

// One source floods with idle connections: it gets no more processes than its cap, the rest are closed at once
// and logged once, while every login from another source gets its engine and the service log stays short.
TEST(Admission, IdleFloodFromOneSourceLeavesLoginsFromAnotherAlone) {
    ASSERT_TRUE(raiseDescriptorLimit(4096));
    Service svc("floodcap");
    // Summed up every 4 seconds rather than 10, so that the summary need not be waited for long.
    svc.set("HandshakeTimeout", "30").set("PerSourceMaxStartups", "20").set("*LogSummaryInterval", "4");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();

    constexpr size_t kFlood = 200, kCap = 20;
    std::vector<Conn> idle = flood("127.0.0.2", port, kFlood);
    // The refused are closed at once, long before the handshake time-out; the admitted stay open.
    EXPECT_EQ(closedWithin(idle, 5s), kFlood - kCap);
    size_t open = 0;
    for (const Conn& c : idle) open += readableNow(c) ? 0 : 1;
    EXPECT_EQ(open, kCap);
    EXPECT_LE(childrenOf(svc.pid()).size(), kCap) << "connection processes";

    constexpr int kLogins = 8;
    std::vector<Outcome> outcomes(kLogins, Outcome::notServed);
    std::vector<std::thread> clients;
    for (int i = 0; i < kLogins; ++i) clients.emplace_back([&, i] { outcomes[i] = loginFrom("127.0.0.3", port); });
    for (auto& t : clients) t.join();
    EXPECT_EQ(outcomes, std::vector<Outcome>(kLogins, Outcome::engine));

    const std::string page = getFrom("127.0.0.4", port);
    EXPECT_TRUE(contains(page, statusRow("Refused before Login (PerSourceMaxStartups)", std::to_string(kFlood - kCap)))) << page;
    EXPECT_TRUE(contains(page, statusRow("Refused before Login (MaxStartups)", "0"))) << page;
    EXPECT_TRUE(contains(page, statusRow("Connections in Login", std::to_string(kCap))) ||
                contains(page, statusRow("Connections in Login", std::to_string(kCap + 1))))
        << page;

    // One line at once, one summary when the interval ends, nothing per connection.
    const std::string refusedLine =
        "refused a connection from 127.0.0.2 - too many connections in their login from this source "
        "(PerSourceMaxStartups); more from it are counted for 4 s";
    EXPECT_TRUE(waitFor([&] { return contains(svc.serviceLogText(), "refused 179 more connections from 127.0.0.2 in the last 4 s"); }, 10s))
        << svc.serviceLogText();
    const std::string log = svc.serviceLogText();
    EXPECT_EQ(count(log, refusedLine), 1u) << log;
    EXPECT_EQ(count(log, "refused"), 2u) << log;
    EXPECT_EQ(count(log, "connection from 127.0.0.2 port"), kCap);
    EXPECT_EQ(count(log, "handleClients - waiting"), 1u);  // announced when serving began, not per connection

    // Once the flood's connections end, the source has its room again.
    idle.clear();
    EXPECT_TRUE(waitFor([&] { return childrenOf(svc.pid()).empty(); }));
    EXPECT_EQ(loginFrom("127.0.0.2", port), Outcome::engine);
    EXPECT_TRUE(svc.stop());
}

// The cap on all connections in their login, whatever their source; and the default caps take a flood of 600
// from one source without refusing any (the defaults leave room for every load the tests and benchmarks make).
TEST(Admission, GlobalCapHoldsTheProcessCount) {
    ASSERT_TRUE(raiseDescriptorLimit(4096));
    Service svc("globalcap");
    svc.set("HandshakeTimeout", "30").set("MaxStartups", "30").set("PerSourceMaxStartups", "none");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    std::vector<Conn> idle = flood("127.0.0.2", svc.port(), 60);
    std::vector<Conn> more = flood("127.0.0.3", svc.port(), 40);
    EXPECT_EQ(closedWithin(idle, 5s) + closedWithin(more, 2s), 70u);
    EXPECT_LE(childrenOf(svc.pid()).size(), 30u);
    const std::string log = svc.serviceLogText();
    EXPECT_EQ(count(log, "refused a connection from 127.0.0.3 - too many connections in their login (MaxStartups)"), 1u)
        << log;
    idle.clear();
    more.clear();
    EXPECT_TRUE(waitFor([&] { return childrenOf(svc.pid()).empty(); }));
    EXPECT_EQ(loginFrom("127.0.0.3", svc.port()), Outcome::engine);
    EXPECT_TRUE(svc.stop());

    Service defaults("defaultcaps");
    defaults.set("HandshakeTimeout", "30");
    ASSERT_TRUE(defaults.start()) << defaults.stderrText();
    std::vector<Conn> held = flood("127.0.0.2", defaults.port(), 500);
    EXPECT_TRUE(waitFor([&] { return childrenOf(defaults.pid()).size() >= 500; }, 20s)) << childrenOf(defaults.pid()).size();
    EXPECT_EQ(closedWithin(held, 100ms), 0u);
    EXPECT_FALSE(contains(defaults.serviceLogText(), "refused")) << defaults.serviceLogText();
    EXPECT_TRUE(defaults.stop());
}

// Failed authentications put a source under a penalty: its connections are closed before any process until
// the penalty has run out; other sources and exempt ones log in throughout. A connection process that dies
// in its login charges its source too.
TEST(Admission, PenaltiesAfterRepeatedFailuresEndWhenTheirTimeHasPassed) {
    Service svc("penaltysvc");
    svc.set("AuthenticationMethod", "OS-User");
    svc.config().erase("ImpersonateUser");
    svc.set("HandshakeTimeout", "20")
        .set("PerSourcePenalties", "authfail:2s crash:6s min:4s max:6s")
        .set("PerSourcePenaltyExemptList", "127.0.0.5, 127.0.1.0/24");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();

    std::string refusal;
    EXPECT_EQ(loginFrom("127.0.0.4", port, {.password = "wrong", .refusal = &refusal}), Outcome::refused);
    EXPECT_EQ(refusal, "Given password doesn't match account's password");
    EXPECT_EQ(loginFrom("127.0.0.4", port), Outcome::engine);  // 2 s charged: under the threshold
    EXPECT_EQ(loginFrom("127.0.0.4", port, {.password = "wrong"}), Outcome::refused);
    const auto penalised = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] {
        return contains(svc.serviceLogText(), "penalty - 127.0.0.4 refused for 4 s after a failed authentication");
    })) << svc.serviceLogText();

    // Closed at once, without a reply and without a process.
    Conn refused = connectFrom("127.0.0.4", port);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused.waitClosed(1s));
    EXPECT_EQ(loginFrom("127.0.0.4", port), Outcome::notServed);
    EXPECT_EQ(loginFrom("127.0.0.3", port), Outcome::engine);
    const std::string page = getFrom("127.0.0.3", port);
    EXPECT_TRUE(contains(page, "<td class=\"th\">Penalised Sources</td><td class=\"th\">127.0.0.4 (")) << page;
    EXPECT_TRUE(contains(page, statusRow("Refused before Login (penalty)", "2"))) << page;

    // Exempt sources fail as often as they like.
    for (const char* exempt : {"127.0.0.5", "127.0.1.9"}) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(loginFrom(exempt, port, {.password = "wrong"}), Outcome::refused) << exempt;
        EXPECT_EQ(loginFrom(exempt, port), Outcome::engine) << exempt;
    }

    // The penalty ends when its time has passed (4 s from the last failure), and the source logs in again.
    std::this_thread::sleep_until(penalised + 4s);
    EXPECT_TRUE(waitFor([&] { return loginFrom("127.0.0.4", port) == Outcome::engine; }, 4s, 250ms));

    // A connection process killed in its login: the service notes its death and charges its source.
    const auto before = childrenOf(svc.pid());
    Conn victim = connectFrom("127.0.0.6", port);
    ASSERT_TRUE(victim && victim.send("k"));
    pid_t child = 0;
    ASSERT_TRUE(waitFor([&] {
        for (pid_t p : childrenOf(svc.pid()))
            if (std::find(before.begin(), before.end(), p) == before.end()) child = p;
        return child != 0;
    }));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_TRUE(victim.waitClosed(5s));
    EXPECT_TRUE(waitFor([&] {
        const std::string log = svc.serviceLogText();
        return contains(log, "handleClients - connection process " + std::to_string(child) + " died in its login") &&
               contains(log, "penalty - 127.0.0.6 refused for 6 s after a connection process that died");
    })) << svc.serviceLogText();
    Conn after = connectFrom("127.0.0.6", port);
    EXPECT_TRUE(after.waitClosed(1s));
    EXPECT_FALSE(contains(svc.serviceLogText(), "penalty - 127.0.0.5")) << svc.serviceLogText();
    EXPECT_TRUE(svc.stop());
}

// SIGHUP rebuilds the admission settings and the listen backlog; a bad value is refused and changes nothing.
TEST(Admission, ReloadRebuildsTheSettingsAndTheBacklog) {
    Service svc("admreload");
    svc.set("HandshakeTimeout", "30").set("PerSourceMaxStartups", "none");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();
    const std::string somaxconn = readFile("/proc/sys/net/core/somaxconn");
    EXPECT_EQ(listenBacklog(port), somaxconn.substr(0, somaxconn.find('\n')));

    std::vector<Conn> idle = flood("127.0.0.2", port, 8);
    EXPECT_EQ(closedWithin(idle, 500ms), 0u);

    std::string log = reload(svc, {{"PerSourceMaxStartups", "8"}, {"ListenBacklog", "77"}});
    EXPECT_TRUE(contains(log, "reload complete")) << log;
    EXPECT_EQ(listenBacklog(port), "77");
    // Those already in their login count against the new cap.
    Conn ninth = connectFrom("127.0.0.2", port);
    EXPECT_TRUE(ninth.waitClosed(2s));
    EXPECT_EQ(loginFrom("127.0.0.3", port), Outcome::engine);

    log = reload(svc, {{"PerSourceMaxStartups", "8"}, {"ListenBacklog", "77"}, {"MaxStartups", "20:30:10"}});
    EXPECT_TRUE(contains(log, "reload refused - the configuration has errors")) << log;
    EXPECT_TRUE(contains(log, "MaxStartups (20:30:10) must be START:RATE:FULL")) << log;
    Conn stillRefused = connectFrom("127.0.0.2", port);
    EXPECT_TRUE(stillRefused.waitClosed(2s));
    EXPECT_TRUE(svc.stop());
}
