// Floods from many sources, end to end: connections that say nothing cost no process and are closed at the
// handshake time; connections that say one byte, from many sources, leave room for a source with few; a failed
// login is charged before its refusal reaches the client, and so are connections that end without trying to log
// in; engines are counted per source and in all, whatever checked the password; and an
// IPv6 site's /64 is one source. Every test runs in a network namespace of its own, in which a /64 of addresses
// is local on the loopback device, so that one process can play a whole IPv6 site.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admission_probe.h"
#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

constexpr const char* kSite = "fd00:5::";     // the flooding site's /64
constexpr const char* kNeighbour = "fd00:6::1";  // a client of another /64

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of our own";
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
              {"ip", "-6", "route", "add", "local", std::string(kSite) + "/64", "dev", "lo"},
              {"ip", "-6", "addr", "add", std::string(kNeighbour) + "/128", "dev", "lo", "nodad"}}) {
            const RunResult r = run(command);
            ASSERT_TRUE(r.ok()) << command.back() << ": " << r.err;
        }
    }
};
[[maybe_unused]] ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// A connection to [::1]:port from `source`, an address of the local /64 that no interface carries.
Conn connectFromSite(const std::string& source, int port) {
    Conn conn(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(conn.fd(), IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
    sockaddr_in6 from{}, to{};
    from.sin6_family = to.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1) return Conn();
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    if (bind(conn.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(conn.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return Conn();
    return conn;
}

}  // namespace

// Connections that say nothing are held by the listener without a process, closed when the handshake time has
// passed since their accept (one line per source, then a summary), and no more are held than MaxHeldConnections;
// a connection that speaks late has only what is left of its handshake time.
TEST(Floods, SilentConnectionsCostNoProcessAndCloseAtTheHandshakeTime) {
    ASSERT_TRUE(raiseDescriptorLimit(4096));
    Service svc("silentsvc");
    svc.set("HandshakeTimeout", "3").set("MaxHeldConnections", "120").set("PerSourceMaxStartups", "none");
    svc.set("*LogSummaryInterval", "4");  // the summary is waited for below
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();

    std::vector<Conn> silent;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(connectFrom("127.0.0.2", port));
        ASSERT_TRUE(silent.back()) << i;
    }
    const auto flooded = std::chrono::steady_clock::now();
    Conn late = connectFrom("127.0.0.4", port);
    ASSERT_TRUE(late);
    EXPECT_EQ(loginFrom("127.0.0.3", port), Outcome::engine);
    EXPECT_TRUE(waitFor([&] { return contains(getFrom("127.0.0.3", port, "/"), statusRow("Connections Held before their First Byte", "101")); }));
    EXPECT_TRUE(childrenOf(svc.pid()).empty()) << "no process for a connection that has said nothing";

    // Beyond the cap every new connection is closed at once.
    std::vector<Conn> more;
    for (int i = 0; i < 30; ++i) more.push_back(connectFrom("127.0.0.5", port));
    EXPECT_EQ(closedWithin(more, 500ms), 11u);
    EXPECT_EQ(count(svc.serviceLogText(), "refused a connection from 127.0.0.5 - too many connections held before "
                                          "their first byte (MaxHeldConnections); more from it are counted for 4 s"),
              1u)
        << svc.serviceLogText();

    // Two seconds in, the late one says one byte: its process has the one second left, not three more.
    std::this_thread::sleep_until(flooded + 2s);
    ASSERT_TRUE(late.send("k"));
    for (Conn& c : silent) EXPECT_TRUE(c.waitClosed(3s));
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_LT(closed - flooded, 5s);
    EXPECT_TRUE(late.waitClosed(1500ms));  // at three seconds from its accept, not three from its byte
    EXPECT_TRUE(waitFor([&] { return contains(svc.serviceLogText(), "closed 99 more silent connections from 127.0.0.2 in the last 4 s"); }, 10s))
        << svc.serviceLogText();
    const std::string log = svc.serviceLogText();
    EXPECT_EQ(count(log, "closed a silent connection from 127.0.0.2 - nothing received within the handshake time "
                         "(3 s); more from it are counted for 4 s"),
              1u)
        << log;
    EXPECT_EQ(count(log, "connection from 127.0.0.2 port"), 0u);  // no process ever served one
    const std::string metrics = getFrom("127.0.0.3", port, "/metrics");
    EXPECT_TRUE(contains(metrics, "\nukesud_silent_connections_closed_total 119\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "\nukesud_connections_refused_total{reason=\"held_cap\"} 11\n")) << metrics;
    EXPECT_TRUE(svc.stop());
}

// Connections that say one byte and then nothing, from four sources, fill MaxStartups; a client from a fifth
// source, which holds few, logs in every time in place of the oldest connection of the source that holds the
// most (an exempt source's are never ended), and the connection processes never outnumber the cap.
TEST(Floods, AOneByteFloodFromManySourcesLeavesRoomForASourceWithFew) {
    ASSERT_TRUE(raiseDescriptorLimit(4096));
    Service svc("sharesvc");
    svc.set("HandshakeTimeout", "60").set("MaxStartups", "20").set("PerSourceMaxStartups", "none");
    svc.set("PerSourcePenaltyExemptList", "127.0.0.2");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();
    constexpr size_t kCap = 20;
    std::vector<Conn> flood;
    const auto offer = [&](int each) {
        for (int i = 0; i < each; ++i)
            for (int s = 2; s <= 5; ++s) {
                flood.push_back(connectFrom("127.0.0." + std::to_string(s), port));
                EXPECT_TRUE(flood.back() && flood.back().send("k"));
            }
    };
    const auto processes = [&] { return childrenOf(svc.pid()).size(); };
    offer(8);
    ASSERT_TRUE(waitFor([&] { return processes() == kCap; })) << processes();
    constexpr int kRounds = 8;
    for (int round = 1; round <= kRounds; ++round) {
        std::unique_ptr<kesu::Connection> session;
        ASSERT_EQ(loginFrom("127.0.0.9", port, {.keep = &session}), Outcome::engine) << "round " << round;
        EXPECT_LE(processes(), kCap + 1) << "round " << round;  // the flood's in their login, and this session
        session.reset();
        offer(1);
        EXPECT_TRUE(waitFor([&] { return processes() == kCap; })) << "round " << round << ": " << processes();
    }
    const std::string metrics = getFrom("127.0.0.8", port, "/metrics");
    const std::string displaced = "\nukesud_connections_refused_total{reason=\"displaced\"} ";
    const size_t at = metrics.find(displaced);
    ASSERT_NE(at, std::string::npos) << metrics;
    EXPECT_GE(std::stoul(metrics.substr(at + displaced.size())), size_t{kRounds}) << metrics;
    const std::string page = getFrom("127.0.0.8", port, "/");
    EXPECT_TRUE(contains(page, "<td class=\"th\">Ended in Login for a Source with Fewer (MaxStartups)</td>")) << page;
    EXPECT_TRUE(contains(page, statusRow("Penalty Charges not Kept (Table Full)", "0"))) << page;
    const std::string log = svc.serviceLogText();
    const std::string ended = " - room for a source with fewer connections in their login (MaxStartups); more from it "
                              "are counted for 10 s";
    EXPECT_EQ(count(log, "ended a connection in its login from 127.0.0.2" + ended), 0u) << log;
    EXPECT_GE(count(log, ended), 1u) << log;
    EXPECT_TRUE(svc.stop());
}

// A failed login reaches the listener before its refusal reaches the client: a client that comes straight back
// meets its penalty every time, without a second password check.
TEST(Floods, AFailedLoginIsChargedBeforeItsRefusalReachesTheClient) {
    Service svc("chargesvc");
    svc.set("AuthenticationMethod", "OS-User");
    svc.config().erase("ImpersonateUser");
    svc.set("PerSourcePenalties", "authfail:30s min:30s max:60s");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();
    int checkedAgain = 0;
    constexpr int kTries = 40;
    for (int i = 1; i <= kTries; ++i) {
        const std::string source = "127.0.3." + std::to_string(i);
        ASSERT_EQ(loginFrom(source, port, {.password = "wrong"}), Outcome::refused) << source;
        if (loginFrom(source, port) != Outcome::notServed) ++checkedAgain;
    }
    EXPECT_EQ(checkedAgain, 0) << "of " << kTries;
    EXPECT_EQ(count(svc.serviceLogText(), "refused for 30 s after a failed authentication"), size_t{kTries});
    EXPECT_EQ(loginFrom("127.0.4.1", port), Outcome::engine);
    EXPECT_TRUE(svc.stop());
}

// Connections that end without trying to log in (the status page, a bad SSL request, a close before any byte)
// count toward their source's penalty as a time-out does.
TEST(Floods, ConnectionsThatEndEarlyAreCharged) {
    Service svc("earlysvc");
    svc.set("PerSourcePenalties", "noauth:4s min:12s max:60s").set("PerSourcePenaltyExemptList", "127.0.0.9");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();
    for (const char* source : {"127.0.0.7", "127.0.0.9"}) {
        EXPECT_TRUE(contains(getFrom(source, port, "/"), "<html>")) << source;
        Conn badSSL = connectFrom(source, port);
        ASSERT_TRUE(badSSL && badSSL.send(std::string("\x04X", 2)));
        EXPECT_TRUE(badSSL.waitClosed());
        Conn nothing = connectFrom(source, port);
        ASSERT_TRUE(nothing);
        nothing.close();
    }
    EXPECT_TRUE(waitFor([&] {
        return contains(svc.serviceLogText(),
                        "penalty - 127.0.0.7 refused for 12 s after a connection that ended before authenticating");
    })) << svc.serviceLogText();
    EXPECT_EQ(loginFrom("127.0.0.7", port), Outcome::notServed);
    EXPECT_EQ(loginFrom("127.0.0.9", port), Outcome::engine);  // exempt
    EXPECT_EQ(loginFrom("127.0.0.8", port), Outcome::engine);
    EXPECT_TRUE(svc.stop());
}

// Engines running are counted per source and in all, for every method and with or without the engine's own
// process: a login over a cap is refused with its text and counted, and a source has its room again once one of
// its engines has ended.
TEST(Floods, EnginesAreCountedPerSourceAndInAll) {
    const struct {
        const char* name;
        const char* method;
        const char* dontFork;
    } cases[] = {{"enginecapk", "Kesu-User", "false"}, {"enginecapo", "OS-User", "false"}, {"enginecapn", "Kesu-User", "true"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service svc(c.name);
        svc.set("AuthenticationMethod", c.method).set("*DontForkEngine", c.dontFork);
        svc.set("PerSourceMaxEngines", "2").set("MaxEngines", "3");
        if (std::string(c.method) == "OS-User") svc.config().erase("ImpersonateUser");
        ASSERT_TRUE(svc.start()) << svc.stderrText();
        const int port = svc.port();

        std::vector<std::unique_ptr<kesu::Connection>> sessions(3);
        ASSERT_EQ(loginFrom("127.0.0.2", port, {.keep = &sessions[0]}), Outcome::engine);
        ASSERT_EQ(loginFrom("127.0.0.2", port, {.keep = &sessions[1]}), Outcome::engine);
        std::string refusal;
        EXPECT_EQ(loginFrom("127.0.0.2", port, {.refusal = &refusal}), Outcome::refused);
        EXPECT_EQ(refusal, "Too many sessions running - try again later");
        ASSERT_EQ(loginFrom("127.0.0.3", port, {.keep = &sessions[2]}), Outcome::engine);
        refusal.clear();
        EXPECT_EQ(loginFrom("127.0.0.4", port, {.refusal = &refusal}), Outcome::refused);  // three in all
        EXPECT_EQ(refusal, "Too many sessions running - try again later");
        const std::string metrics = getFrom("127.0.0.5", port, "/metrics");
        EXPECT_TRUE(contains(metrics, "\nukesud_engines_running 3\n")) << metrics;
        EXPECT_TRUE(contains(metrics, "\nukesud_logins_refused_total{reason=\"engine_cap\",transport=\"plain\"} 2\n"))
            << metrics;
        const std::string log = svc.serviceLogText();
        EXPECT_TRUE(contains(log, "refused a login from 127.0.0.2 - too many engines running for this source "
                                  "(PerSourceMaxEngines)"))
            << log;
        EXPECT_TRUE(contains(log, "refused a login from 127.0.0.4 - too many engines running (MaxEngines)")) << log;

        // One of its sessions ends: the source may start another.
        sessions[0].reset();
        EXPECT_TRUE(waitFor([&] { return loginFrom("127.0.0.2", port, {.keep = &sessions[0]}) == Outcome::engine; }, 10s, 100ms));
        sessions.clear();
        EXPECT_TRUE(waitFor([&] { return contains(getFrom("127.0.0.5", port, "/metrics"), "\nukesud_engines_running 0\n"); }));
        EXPECT_TRUE(svc.stop());
    }
}

// With the default block size every address of one IPv6 /64 counts as one source: a flood from fifty of them is
// held to the one cap, while a client of another /64 logs in.
TEST(Floods, AnIPv6SiteIsOneSource) {
    Service svc("sitesvc");
    svc.set("ListenAddress", "::").set("HandshakeTimeout", "20").set("PerSourceMaxStartups", "10");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();
    std::vector<Conn> flood;
    for (int i = 1; i <= 50; ++i) {
        char address[64];
        std::snprintf(address, sizeof address, "%s%x:%x:%x", kSite, (i * 7919) & 0xffff, i, i * 3);
        flood.push_back(connectFromSite(address, port));
        ASSERT_TRUE(flood.back() && flood.back().send("k")) << address;
    }
    EXPECT_EQ(closedWithin(flood, 1s), 40u);
    EXPECT_TRUE(waitFor([&] { return childrenOf(svc.pid()).size() == 10; })) << childrenOf(svc.pid()).size();
    EXPECT_EQ(loginFrom(kNeighbour, port, {.host = "::1"}), Outcome::engine);
    const std::string log = svc.serviceLogText();
    EXPECT_EQ(count(log, "refused a connection from fd00:5::/64 - too many connections in their login from this "
                         "source (PerSourceMaxStartups)"),
              1u)
        << log;
    EXPECT_TRUE(svc.stop());
}
