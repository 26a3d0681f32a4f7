#include "net/proxy_header.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.h"

using namespace std::string_literals;

namespace {

const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;

ProxyScan scan(const std::string& bytes) {
    return scanProxyHeader({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string v2(std::uint8_t versionCommand, std::uint8_t familyProtocol, const std::string& body) {
    std::string header = kSignature;
    header += static_cast<char>(versionCommand);
    header += static_cast<char>(familyProtocol);
    header += static_cast<char>(body.size() >> 8);
    header += static_cast<char>(body.size() & 0xff);
    return header + body;
}

// 192.0.2.7:40000 -> 198.51.100.1:8060, as version 2 carries it.
const std::string kV4Body = "\xC0\x00\x02\x07\xC6\x33\x64\x01\x9C\x40\x1F\x7C"s;
// 2001:db8::7:40001 -> 2001:db8::1:8060.
const std::string kV6Body = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x07" + "\x20\x01\x0d\xb8"s +
                            std::string(11, '\0') + "\x01" + "\x9C\x41\x1F\x7C"s;

std::string described(const ProxyScan& result) {
    switch (result.state) {
        case ProxyScan::State::NeedMore: return std::string("need ").append(std::to_string(result.need));
        case ProxyScan::State::Malformed: return "malformed";
        case ProxyScan::State::Complete: break;
    }
    const ProxyHeader& h = result.header;
    // Appended rather than "v" + ..., which GCC 12 at -O3 mistakes for an overlapping copy.
    std::string text = "v";
    text.append(std::to_string(h.version)).append(" ").append(std::to_string(h.length)).append(" ");
    switch (h.kind) {
        case ProxyHeader::Kind::Local: return text + "LOCAL";
        case ProxyHeader::Kind::Unknown: return text + "UNKNOWN";
        case ProxyHeader::Kind::Relayed: break;
    }
    return text + endpointText(h.source) + " -> " + endpointText(h.destination);
}

TEST(ProxyHeader, WholeHeadersOfBothVersions) {
    const std::pair<std::string, std::string> cases[] = {
        {"PROXY TCP4 192.0.2.7 198.51.100.1 40000 8060\r\n", "v1 46 192.0.2.7 port 40000 -> 198.51.100.1 port 8060"},
        {"PROXY TCP6 2001:db8::7 2001:DB8::1 0 65535\r\n", "v1 44 2001:db8::7 port 0 -> 2001:db8::1 port 65535"},
        {"PROXY TCP6 ::ffff:192.0.2.7 ::1 1 2\r\n", "v1 37 192.0.2.7 port 1 -> ::1 port 2"},
        {"PROXY UNKNOWN\r\n", "v1 15 UNKNOWN"},
        {"PROXY UNKNOWN anything at all\r\n", "v1 31 UNKNOWN"},
        {v2(0x21, 0x11, kV4Body), "v2 28 192.0.2.7 port 40000 -> 198.51.100.1 port 8060"},
        {v2(0x21, 0x21, kV6Body), "v2 52 2001:db8::7 port 40001 -> 2001:db8::1 port 8060"},
        // Bytes past the addresses (TLVs) belong to the header and are skipped.
        {v2(0x21, 0x11, kV4Body + "\x04\x00\x02zz"s), "v2 33 192.0.2.7 port 40000 -> 198.51.100.1 port 8060"},
        {v2(0x20, 0x00, ""), "v2 16 LOCAL"},
        {v2(0x20, 0x11, kV4Body), "v2 28 LOCAL"},  // LOCAL ignores the addresses it carries
        {v2(0x21, 0x00, ""), "v2 16 UNKNOWN"},
        {v2(0x21, 0x12, kV4Body), "v2 28 UNKNOWN"},  // datagrams say nothing of a TCP client
        {v2(0x21, 0x31, std::string(216, 'u')), "v2 232 UNKNOWN"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(described(scan(bytes)), expected) << bytes;
        // What follows the header is never part of it.
        EXPECT_EQ(described(scan(bytes + "\x04P")), expected) << bytes;
    }
}

TEST(ProxyHeader, MalformedHeadersAreRefusedAsSoonAsTheBytesShowIt) {
    const std::string cases[] = {
        "GET / HTTP/1.0\r\n\r\n",
        "PROXY  TCP4 192.0.2.7 198.51.100.1 40000 8060\r\n",
        "PROXY TCP4 192.0.2.7  198.51.100.1 40000 8060\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 40000 8060 \r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 40000\r\n",
        "PROXY TCP4 192.0.2.07 198.51.100.1 40000 8060\r\n",
        "PROXY TCP4 2001:db8::7 2001:db8::1 40000 8060\r\n",
        "PROXY TCP6 192.0.2.7 198.51.100.1 40000 8060\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 040000 8060\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 65536 8060\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 -1 8060\r\n",
        "PROXY UDP4 192.0.2.7 198.51.100.1 40000 8060\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 40000 8060\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 40000 8060\rX",
        "PROXY UNKNOWNX\r\n",
        "PROXY " + std::string(101, 'x'),  // 107 bytes and no CRLF
        "proxy TCP4 192.0.2.7 198.51.100.1 40000 8060\r\n",
        v2(0x11, 0x11, kV4Body),            // version 1 in a version 2 header
        v2(0x22, 0x11, kV4Body),            // unknown command
        v2(0x21, 0x41, kV4Body),            // unknown family
        v2(0x21, 0x13, kV4Body),            // unknown protocol
        v2(0x21, 0x01, kV4Body),            // a protocol without a family
        v2(0x21, 0x10, kV4Body),            // a family without a protocol
        v2(0x21, 0x11, kV4Body.substr(0, 11)),  // too short for its addresses
        v2(0x21, 0x21, kV4Body),
        "\r\n\r\n\0\r\nQUIT\r"s,
    };
    for (const std::string& bytes : cases) EXPECT_EQ(described(scan(bytes)), "malformed") << bytes;
    // A wrong signature or version is refused from its first wrong byte, not after a wait for more.
    EXPECT_EQ(described(scan("PROXX")), "malformed");
    EXPECT_EQ(described(scan("\r\n\r\n\x01"s)), "malformed");
    EXPECT_EQ(described(scan(kSignature + "\x31"s + "\x11\x00\x0c"s)), "malformed");
}

// Every prefix of a header asks only for bytes of that header, so a reader never takes the login's first bytes.
TEST(ProxyHeader, PrefixesNeverAskPastTheHeaderEnd) {
    for (const std::string& header :
         {"PROXY TCP4 192.0.2.7 198.51.100.1 40000 8060\r\n"s, "PROXY UNKNOWN\r\n"s, v2(0x21, 0x11, kV4Body),
          v2(0x21, 0x21, kV6Body + "\x04\x00\x00"s), v2(0x20, 0x00, "")}) {
        for (size_t have = 0; have < header.size(); ++have) {
            const ProxyScan result = scan(header.substr(0, have));
            ASSERT_EQ(result.state, ProxyScan::State::NeedMore) << header << " at " << have;
            EXPECT_GE(result.need, 1u);
            EXPECT_LE(have + result.need, header.size()) << header << " at " << have;
        }
    }
}

// Reading off a socket takes exactly the header, also when it comes a byte at a time, and a header
// cut short is refused.
TEST(ProxyHeader, ReadingTakesExactlyTheHeader) {
    for (const std::string& header : {"PROXY TCP6 2001:db8::7 2001:db8::1 1 2\r\n"s, v2(0x21, 0x11, kV4Body)}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        UniqueFd peer(fds[1]);
        std::thread sender([&] {
            for (char c : header + "\x04P") {
                ASSERT_EQ(send(peer.get(), &c, 1, 0), 1);
                usleep(200);
            }
        });
        CSocket socket(fds[0]);
        const ProxyScan result = readProxyHeader(socket);
        sender.join();
        EXPECT_EQ(result.state, ProxyScan::State::Complete) << result.problem;
        char next[2] = {};
        EXPECT_EQ(socket.ReadWait(next, 2), 2);
        EXPECT_EQ(std::string(next, 2), "\x04P") << "the bytes after the header are left for the login";
    }
    for (const std::string& cut : {"PROXY TCP4 192.0.2.7 198.51"s, v2(0x21, 0x11, kV4Body).substr(0, 20), ""s}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        UniqueFd peer(fds[1]);
        ASSERT_EQ(send(peer.get(), cut.data(), cut.size(), 0), static_cast<ssize_t>(cut.size()));
        peer.reset();
        CSocket socket(fds[0]);
        const ProxyScan result = readProxyHeader(socket);
        EXPECT_EQ(result.state, ProxyScan::State::Malformed) << cut;
        EXPECT_NE(result.problem.find("truncated"), std::string::npos) << result.problem;
    }
}

TEST(ProxyHeader, OpeningBytesOfAHeaderAreRecognised) {
    EXPECT_TRUE(looksLikeProxyHeader("PROXY TCP4", 6));
    EXPECT_TRUE(looksLikeProxyHeader("\r\n\r\n\0\r\nQUIT\n", 6));
    EXPECT_FALSE(looksLikeProxyHeader("PROXYZ", 6));
    EXPECT_FALSE(looksLikeProxyHeader("PROXY ", 5));
    EXPECT_FALSE(looksLikeProxyHeader("GET / ", 6));
}

}  // namespace
