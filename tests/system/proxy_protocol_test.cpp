// Login services behind a load balancer (ProxyProtocolFrom): real HAProxy in front of two services with
// send-proxy-v2, the client's own address in each service's log and in its per-source limits and penalties;
// headers of both versions from a trusted balancer; malformed, truncated, missing and untrusted headers refused
// before any login.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;
using namespace std::string_literals;

namespace {

// The balancer's own address: HAProxy connects to the services from it, and only it is trusted.
constexpr const char* kBalancer = "127.0.0.9";

// HAProxy in TCP mode listening on `front` (loopback, and IPv6 loopback when asked), balancing round robin over
// the services' ports and speaking PROXY v2 to them from the balancer's own address.
std::string haproxyConfig(int front, const std::vector<int>& servicePorts, bool alsoIpv6) {
    std::string config = "global\n"
                         "    maxconn 64\n"
                         "defaults\n"
                         "    mode tcp\n"
                         "    timeout connect 5s\n"
                         "    timeout client 30s\n"
                         "    timeout server 30s\n"
                         "frontend logins\n";
    config.append("    bind 127.0.0.1:").append(std::to_string(front)).append("\n");
    if (alsoIpv6) config.append("    bind [::1]:").append(std::to_string(front)).append("\n");
    config.append("    default_backend services\n"
                  "backend services\n"
                  "    balance roundrobin\n");
    for (size_t i = 0; i < servicePorts.size(); ++i)
        config.append("    server s").append(std::to_string(i + 1)).append(" 127.0.0.1:")
            .append(std::to_string(servicePorts[i])).append(" send-proxy-v2 source ").append(kBalancer).append("\n");
    return config;
}

std::string loginBlock() {
    const kesu::LoginBlock block = kesu::buildLoginBlock({"kesu", "kesu-secret", "testhost", "", 0, 0});
    return std::string(block.data(), block.size());
}

std::string v2Header(uint8_t command, uint8_t familyProtocol, const std::string& body) {
    std::string header = "\r\n\r\n\0\r\nQUIT\n"s;
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(familyProtocol);
    header += static_cast<char>(body.size() >> 8);
    header += static_cast<char>(body.size() & 0xff);
    return header + body;
}

// 203.0.113.50:51000 -> 198.51.100.1:8060.
const std::string kV4Addresses = "\xCB\x00\x71\x32\xC6\x33\x64\x01\xC7\x38\x1F\x7C"s;

// A login service that takes connections from the balancer only with a PROXY header.
struct BalancedService {
    Service svc;
    explicit BalancedService(const std::string& name) : svc(name) {
        svc.set("ProxyProtocolFrom", std::string(kBalancer) + ", 2001:db8::/32");
        svc.set("HandshakeTimeout", "3");
    }
    bool logged(const std::string& line) {
        return waitFor([&] { return contains(svc.serviceLogText(), line); });
    }
    // True when the log has the line `connection`, just after a line that begins with `header`.
    bool loggedAfter(const std::string& header, const std::string& connection) {
        return waitFor([&] { return followed(svc.serviceLogText(), header, connection); });
    }
    static bool followed(const std::string& log, const std::string& header, const std::string& connection) {
        const auto all = lines(log);
        for (size_t i = 1; i < all.size(); ++i)
            if (all[i] == connection && all[i - 1].rfind(header, 0) == 0) return true;
        return false;
    }
};

}  // namespace

// HAProxy balances logins over two services; each service logs the client's own address and port, IPv4 and
// IPv6, though every connection it sees comes from the balancer.
TEST(ProxyProtocol, TwoServicesBehindHAProxySeeTheClientsOwnAddresses) {
    BalancedService first("behind1"), second("behind2");
    ASSERT_TRUE(first.svc.start()) << first.svc.stderrText();
    ASSERT_TRUE(second.svc.start()) << second.svc.stderrText();

    const int front = freePort();
    ServiceDir dir("haproxy");
    const std::string config = dir.path() + "/haproxy.cfg";
    writeFile(config, haproxyConfig(front, {first.svc.port(), second.svc.port()}, true));
    const RunResult check = run({"haproxy", "-c", "-f", config});
    ASSERT_TRUE(check.ok()) << check.out << check.err;
    BackgroundProcess haproxy;
    haproxy.start({"haproxy", "-db", "-f", config}, dir.path() + "/haproxy.out");
    ASSERT_TRUE(waitFor([&] { return isListening(front) || !haproxy.running(); }) && haproxy.running())
        << haproxy.output();

    // Round robin: four logins, two to each service, from two IPv4 sources and from IPv6.
    const std::vector<std::pair<std::string, std::string>> clients = {
        {"127.0.0.1", "127.0.0.5"}, {"::1", ""}, {"127.0.0.1", "127.0.0.6"}, {"::1", ""}};
    std::map<std::string, int> perService;
    for (const auto& [host, source] : clients) {
        kesu::Connection conn(host, front, 15, source);
        const std::string client = (source.empty() ? host : source) + " port " + std::to_string(localPort(conn.fd()));
        ASSERT_TRUE(conn.sendAll(loginBlock()));
        const kesu::Verdict verdict = conn.readVerdict();
        EXPECT_TRUE(verdict.accepted) << verdict.text;
        const std::string header = "PROXY v2 header from "s + kBalancer + " port ";
        const std::string line = "connection from " + client;
        ASSERT_TRUE(waitFor([&] {
            return BalancedService::followed(first.svc.serviceLogText(), header, line) ||
                   BalancedService::followed(second.svc.serviceLogText(), header, line);
        })) << line << "\n" << first.svc.serviceLogText() << second.svc.serviceLogText();
        ++perService[BalancedService::followed(first.svc.serviceLogText(), header, line) ? "first" : "second"];
    }
    EXPECT_EQ(perService["first"], 2);
    EXPECT_EQ(perService["second"], 2);
    EXPECT_TRUE(haproxy.stop());
}

// Both versions from a trusted balancer: the carried address is the client; a LOCAL header (a health check)
// leaves the balancer as the client.
TEST(ProxyProtocol, HeadersOfBothVersionsFromTheBalancer) {
    BalancedService b("trusted");
    ASSERT_TRUE(b.svc.start()) << b.svc.stderrText();

    const struct {
        std::string header;
        std::string headerLine;  // the beginning of the line the header gets
        std::string client;      // in "connection from CLIENT" (empty: the balancer's own connection)
    } cases[] = {
        {"PROXY TCP4 198.51.100.20 198.51.100.1 50000 8060\r\n", "PROXY v1 header from ", "198.51.100.20 port 50000"},
        {"PROXY TCP6 2001:db8::20 2001:db8::1 50001 8060\r\n", "PROXY v1 header from ", "2001:db8::20 port 50001"},
        {v2Header(1, 0x11, kV4Addresses), "PROXY v2 header from ", "203.0.113.50 port 51000"},
        {v2Header(0, 0x00, ""), "PROXY v2 LOCAL header from ", ""},
        {"PROXY UNKNOWN\r\n", "PROXY v1 UNKNOWN header from ", ""},
    };
    for (const auto& c : cases) {
        Conn conn = connectFrom(kBalancer, b.svc.port());
        ASSERT_TRUE(conn);
        const std::string balancer = std::string(kBalancer) + " port " + std::to_string(localPort(conn.fd()));
        ASSERT_TRUE(conn.send(c.header + loginBlock()));
        EXPECT_EQ(conn.recvExactly(2), "\x00\x01"s) << c.header;
        EXPECT_TRUE(b.loggedAfter(c.headerLine + balancer, "connection from " + (c.client.empty() ? balancer : c.client)))
            << c.header << "\n" << b.svc.serviceLogText();
    }
}

// From the balancer a header is required and must be whole and exact; from anyone else a header is refused.
// Every refusal closes the connection without a reply and before any login.
TEST(ProxyProtocol, MalformedTruncatedMissingAndUntrustedHeadersAreRefused) {
    BalancedService b("refusing");
    b.svc.set("HandshakeTimeout", "2");
    ASSERT_TRUE(b.svc.start()) << b.svc.stderrText();

    const struct {
        std::string source;
        std::string bytes;
        bool closeAfter;  // end the stream after the bytes; else leave it for the handshake time-out
        std::string logged;
    } cases[] = {
        {kBalancer, "PROXY TCP4 198.51.100.20 198.51.100.1 050000 8060\r\n" + loginBlock(), false,
         "refused - version 1 port is not a number"},
        {kBalancer, "PROXY TCP4 198.51.100.20 198.51.100.1 50000 8060\n" + loginBlock(), false,
         "refused - version 1 line has a line feed without a carriage return"},
        {kBalancer, v2Header(1, 0x21, kV4Addresses) + loginBlock(), false, "refused - version 2 header too short"},
        {kBalancer, v2Header(1, 0x11, kV4Addresses).substr(0, 20), true, "refused - truncated"},
        {kBalancer, v2Header(1, 0x11, kV4Addresses).substr(0, 20), false, "refused - truncated"},
        {kBalancer, "PROXY TCP4 198.51.100.20", false, "refused - truncated"},
        {kBalancer, loginBlock(), false, "refused - not a PROXY header"},
        {"127.0.0.1", "PROXY TCP4 198.51.100.20 198.51.100.1 50000 8060\r\n" + loginBlock(), false,
         "negotiateLogin - PROXY header from an address not in ProxyProtocolFrom - refused"},
        {"127.0.0.1", v2Header(1, 0x11, kV4Addresses) + loginBlock(), false,
         "negotiateLogin - PROXY header from an address not in ProxyProtocolFrom - refused"},
    };
    for (const auto& c : cases) {
        const std::string before = b.svc.serviceLogText();
        Conn conn = connectFrom(c.source, b.svc.port());
        ASSERT_TRUE(conn);
        const int clientPort = localPort(conn.fd());
        ASSERT_TRUE(conn.send(c.bytes));
        if (c.closeAfter) conn.shutdownWrite();
        EXPECT_EQ(conn.recvAll(10s), "") << c.logged;
        EXPECT_TRUE(b.logged(c.logged)) << c.logged << "\n" << b.svc.serviceLogText();
        const std::string added = b.svc.serviceLogText().substr(before.size());
        if (c.source == kBalancer) {
            EXPECT_TRUE(contains(added, "PROXY header from " + c.source + " port " + std::to_string(clientPort) +
                                            " refused - "))
                << added;
        }
        EXPECT_FALSE(contains(added, "netLogin assembly complete")) << added;
    }
    // Nothing refused here reached authentication.
    Conn page = connectFrom("127.0.0.1", b.svc.port());
    ASSERT_TRUE(page.send("GET / HTTP/1.0\r\n\r\n"));
    const std::string text = page.recvAll();
    EXPECT_TRUE(contains(text, "Clients Served</td><td class=\"th\">0<") &&
                contains(text, "Clients Rejected</td><td class=\"th\">0<"))
        << text;
}

// Behind a balancer the status page and the figures are for the clients its headers name: the balancer's own
// place in StatusPageFrom lets in its own requests (a LOCAL header), never those it relays for others.
TEST(ProxyProtocol, StatusPageViewersAreTheClientsTheHeadersName) {
    BalancedService b("viewers");
    b.svc.set("StatusPageFrom", "198.51.100.20, "s + kBalancer);
    ASSERT_TRUE(b.svc.start()) << b.svc.stderrText();
    const struct {
        std::string source, header;
        bool shown;
    } cases[] = {
        {kBalancer, "PROXY TCP4 198.51.100.20 198.51.100.1 50000 8060\r\n", true},
        {kBalancer, "PROXY TCP4 198.51.100.21 198.51.100.1 50000 8060\r\n", false},
        {kBalancer, v2Header(1, 0x11, kV4Addresses), false},
        {kBalancer, v2Header(0, 0x00, ""), true},
        {"127.0.0.1", "", false},
    };
    for (const auto& c : cases) {
        for (const std::string path : {"/", "/metrics"}) {
            SCOPED_TRACE(c.source + " " + c.header + " " + path);
            Conn conn = connectFrom(c.source, b.svc.port());
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn.send(c.header + "GET " + path + " HTTP/1.0\r\n\r\n"));
            const std::string answer = conn.recvAll(10s);
            EXPECT_EQ(answer.rfind(c.shown ? "HTTP/1.0 200 OK" : "HTTP/1.0 403 Forbidden\r\n", 0), 0u)
                << answer.substr(0, 200);
        }
    }
}

// Behind HAProxy the per-source cap and the penalties apply to each client's own address, though every
// connection comes from the balancer: a client over its cap or under a penalty is refused as soon as its header
// is read, and other clients go on logging in through the same balancer, which is never refused itself.
TEST(ProxyProtocol, PerSourceLimitsAndPenaltiesApplyToTheClientNotTheBalancer) {
    BalancedService b("admitted");
    b.svc.set("HandshakeTimeout", "20")
        .set("AuthenticationMethod", "OS-User")
        .set("PerSourceMaxStartups", "2")
        .set("PerSourcePenalties", "authfail:5s min:5s max:30s");
    b.svc.config().erase("ImpersonateUser");
    ASSERT_TRUE(b.svc.start()) << b.svc.stderrText();

    const int front = freePort();
    ServiceDir dir("haproxy");
    const std::string config = dir.path() + "/haproxy.cfg";
    writeFile(config, haproxyConfig(front, {b.svc.port()}, false));
    BackgroundProcess haproxy;
    haproxy.start({"haproxy", "-db", "-f", config}, dir.path() + "/haproxy.out");
    ASSERT_TRUE(waitFor([&] { return isListening(front) || !haproxy.running(); }) && haproxy.running())
        << haproxy.output();
    const auto headers = [&] {
        size_t n = 0;
        for (const std::string& line : lines(b.svc.serviceLogText()))
            if (line.rfind("PROXY v2 header from "s + kBalancer, 0) == 0) ++n;
        return n;
    };
    const auto loginThrough = [&](const std::string& source, const std::string& password) {
        kesu::Connection conn("127.0.0.1", front, 15, source);
        const kesu::LoginBlock block = kesu::buildLoginBlock({"kesu", password, "testhost", "", 0, 0});
        if (!conn.sendAll(std::string(block.data(), block.size()))) return std::string("not sent");
        try {
            const kesu::Verdict verdict = conn.readVerdict();
            return verdict.accepted ? std::string("accepted") : verdict.text;
        } catch (const kesu::ClientError&) {
            return std::string("closed");
        }
    };

    // Two idle clients from 127.0.0.5 are held; its third connection is closed, not its neighbour's.
    Conn first = connectFrom("127.0.0.5", front), second = connectFrom("127.0.0.5", front);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(waitFor([&] { return headers() >= 2; })) << b.svc.serviceLogText();
    Conn third = connectFrom("127.0.0.5", front);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third.waitClosed(5s));
    EXPECT_TRUE(b.logged("refused a connection from 127.0.0.5 - too many connections in their login from this "
                         "source (PerSourceMaxStartups)"))
        << b.svc.serviceLogText();
    EXPECT_EQ(loginThrough("127.0.0.6", "kesu-secret"), "accepted");
    EXPECT_FALSE(first.waitClosed(100ms));
    first.close();
    second.close();

    // A wrong password from 127.0.0.7 puts that client, not the balancer, under a penalty.
    EXPECT_EQ(loginThrough("127.0.0.7", "wrong"), "Given password doesn't match account's password");
    EXPECT_TRUE(b.logged("penalty - 127.0.0.7 refused for 5 s after a failed authentication")) << b.svc.serviceLogText();
    EXPECT_EQ(loginThrough("127.0.0.7", "kesu-secret"), "closed");
    EXPECT_EQ(loginThrough("127.0.0.6", "kesu-secret"), "accepted");
    const std::string log = b.svc.serviceLogText();
    EXPECT_FALSE(contains(log, "from "s + kBalancer + " - ")) << log;
    EXPECT_FALSE(contains(log, "penalty - "s + kBalancer)) << log;
    EXPECT_TRUE(haproxy.stop());
}
