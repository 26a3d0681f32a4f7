#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/login_summary.h"
#include "net/peer_address.h"

namespace {

std::string textOf(const std::optional<Endpoint>& peer) {
    char out[kPeerTextSize];
    return std::string(peerText(peer, out));
}

std::string fromV6(const char* text, unsigned short port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1);
    return textOf(endpointFrom(reinterpret_cast<sockaddr*>(&a), sizeof a));
}

}  // namespace

// Each family shows as itself; an IPv4 client on an IPv6 socket shows as the IPv4 address it is.
TEST(PeerText, EachFamilyAsItself) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(40312);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    EXPECT_EQ(textOf(endpointFrom(reinterpret_cast<sockaddr*>(&v4), sizeof v4)), "192.0.2.7 port 40312");
    EXPECT_EQ(fromV6("2001:db8::1", 443), "2001:db8::1 port 443");
    EXPECT_EQ(fromV6("::ffff:198.51.100.4", 8060), "198.51.100.4 port 8060");
    EXPECT_EQ(fromV6("::1", 1), "::1 port 1");
    // The longest text there is fits.
    EXPECT_EQ(fromV6("1111:2222:3333:4444:5555:6666:7777:8888", 65535),
              "1111:2222:3333:4444:5555:6666:7777:8888 port 65535");
    // Too short for its family, or no network address at all.
    EXPECT_EQ(textOf(endpointFrom(reinterpret_cast<sockaddr*>(&v4), 4)), "local port 0");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(textOf(peerEndpointOf(pair[0])), "local port 0");
    close(pair[0]);
    close(pair[1]);
}

// What the client sent cannot break the line: control characters become "?".
TEST(LoginSummary, OneLineWithClientUserMethodTransportAndOutcome) {
    LoginSummary s;
    s.service = "sales";
    s.client = Endpoint{*parseInetAddress("192.0.2.7"), 40312};
    s.user = "alice";
    s.method = AuthSettings::Method::HtUser;
    s.tls = true;
    s.accepted = true;
    EXPECT_EQ(loginSummaryText(s), "service sales: login accepted for alice from 192.0.2.7 port 40312 (HT-User, TLS)");
    s.accepted = false;
    s.tls = false;
    s.method = AuthSettings::Method::OsUser;
    s.user = "bob\nservice sales: login accepted";
    s.refusal = "Incorrect password\r";
    EXPECT_EQ(loginSummaryText(s),
              "service sales: login refused for bob?service sales: login accepted from 192.0.2.7 port 40312 "
              "(OS-User, plain): Incorrect password?");
}
