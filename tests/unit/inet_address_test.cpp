/*
 * Checks how IP addresses, endpoints, address blocks, address lists and host names are read and
 * shown, with the system's inet_ntop as the reference for the printed form. In the literal tests a
 * text goes through the parser and, if it is taken, back through the printer, so one comparison
 * covers both directions. One rule runs through the cases: an IPv4-mapped IPv6 address counts as
 * IPv4 once it has been parsed or taken from a socket address. The tests share no state, and the
 * generated addresses come from a fixed seed, so a failure can be repeated.
 */
#include "util/inet_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

// A refused text becomes "(none)", which no printed address can equal, so taken and refused
// literals fit in one table.
std::string shown(std::string_view text) {
    const auto address = parseInetAddress(text);
    return address ? inetAddressText(*address) : "(none)";
}

// The text is inet_ntop's, byte for byte, for addresses of every shape: runs of zero words anywhere, of every
// length and in ties, and the forms that end in dotted decimal.
TEST(InetAddress, TextIsTheSystemsText) {
    // The state wraps modulo 2^32, which is well defined for an unsigned type. The upper 16 bits
    // are handed out because the low bits of such a generator repeat after short periods.
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    for (int round = 0; round < 200000; ++round) {
        std::uint8_t bytes[16];
        for (int w = 0; w < 8; ++w) {
            // Most words zero, so that runs of every length and position occur; some 0xffff.
            const unsigned pick = next() % 8;
            // Picks 0 to 3 give a zero word, 4 gives 0xffff, 5 a word below 16, and 6 or 7 any
            // 16-bit value. A mapped address needs five zero words and then 0xffff, roughly one
            // IPv6 round in 2^5 * 8 = 256, so many rounds hold one.
            const unsigned word = pick < 4 ? 0 : pick == 4 ? 0xffff : pick == 5 ? next() % 16 : next() & 0xffff;
            // The high byte goes first, in network order, as inet_ntop expects: 0x0db8 is stored
            // as 0d, b8.
            bytes[2 * w] = static_cast<std::uint8_t>(word >> 8);
            bytes[2 * w + 1] = static_cast<std::uint8_t>(word);
        }
        // Set directly, so that even the forms parsing never keeps in IPv6 (a mapped address) are shown.
        InetAddress address;
        address.family = round % 5 == 0 ? InetAddress::Family::V4 : InetAddress::Family::V6;
        std::memcpy(address.bytes.data(), bytes, address.family == InetAddress::Family::V4 ? 4 : 16);
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(address.family == InetAddress::Family::V4 ? AF_INET : AF_INET6, address.bytes.data(),
                            expected, sizeof expected),
                  nullptr);
        ASSERT_EQ(inetAddressText(address), expected);
    }
}

// Literals as written, and what each becomes when shown: IPv4-mapped ones in IPv4.
TEST(InetAddress, LiteralsParseAndShowInTheirOwnFamily) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"192.0.2.7", "192.0.2.7"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8:0:0:0:0:0:7", "2001:db8::7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:c000:0207", "192.0.2.7"},
        {"64:ff9b::192.0.2.7", "64:ff9b::c000:207"},
        // Refused: leading zeros, short or long quads, blanks, brackets, zones, prefixes, names.
        {"192.0.2.07", "(none)"},
        {"192.0.2", "(none)"},
        {"192.0.2.7.1", "(none)"},
        {"256.0.0.1", "(none)"},
        {" 192.0.2.7", "(none)"},
        {"192.0.2.7 ", "(none)"},
        {"[::1]", "(none)"},
        {"fe80::1%lo", "(none)"},
        {"10.0.0.0/8", "(none)"},
        {"::ffff:192.0.2.07", "(none)"},
        {"1:2:3:4:5:6:7:8:9", "(none)"},
        {"localhost", "(none)"},
        {"", "(none)"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(shown(text), expected) << text;
    // The length of 8 takes the NUL into the view. A parser that handed the text on as a C string
    // would stop at it and accept 1.2.3.4.
    EXPECT_EQ(shown(std::string_view("1.2.3.4\0", 8)), "(none)");
}

TEST(InetAddress, EndpointsFromSocketAddressesTakeMappedClientsBackToIPv4) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(40000);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr), 1);
    auto endpoint = endpointFrom(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpointText(*endpoint), "127.0.0.1 port 40000");
    EXPECT_EQ(endpoint->address.family, InetAddress::Family::V4);

    // Port and family stay as set above; the new address is not a mapped one, so the endpoint must
    // remain IPv6.
    ASSERT_EQ(inet_pton(AF_INET6, "::1", &in6.sin6_addr), 1);
    endpoint = endpointFrom(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpointText(*endpoint), "::1 port 40000");

    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(1);
    in.sin_addr.s_addr = htonl(0xC0000207);
    endpoint = endpointFrom(reinterpret_cast<sockaddr*>(&in), sizeof in);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpointText(*endpoint), "192.0.2.7 port 1");

    // in6 still holds the ::1 that was accepted above, so the missing byte alone can cause the
    // refusal.
    EXPECT_FALSE(endpointFrom(reinterpret_cast<sockaddr*>(&in6), sizeof in6 - 1)) << "a short address";
    sockaddr unix{};
    unix.sa_family = AF_UNIX;
    EXPECT_FALSE(endpointFrom(&unix, sizeof unix));
}

TEST(InetAddress, BlocksHoldTheAddressesOfTheirPrefix) {
    struct Case {
        const char* block;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.1.2.3/8", "10.9.9.9", true},  // bits past the prefix are dropped
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.0/25", "192.0.2.127", true},
        {"192.0.2.0/25", "192.0.2.128", false},
        {"0.0.0.0/0", "203.0.113.1", true},
        {"0.0.0.0/0", "::1", false},  // families never mix
        {"::/0", "203.0.113.1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::1", "::1", true},
        {"::ffff:10.0.0.0/104", "10.2.3.4", true},  // the mapped range is IPv4
        {"::ffff:10.0.0.0/104", "11.2.3.4", false},
        {"::ffff:192.0.2.7", "192.0.2.7", true},
    };
    for (const Case& c : cases) {
        const auto block = parseAddressBlock(c.block);
        const auto address = parseInetAddress(c.address);
        ASSERT_TRUE(block && address) << c.block << " " << c.address;
        EXPECT_EQ(block->contains(*address), c.inside) << c.block << " holding " << c.address;
    }
    // 33 and 129 are one more than the bits of their family. An empty, signed, doubled or zero-led
    // prefix is refused, as is a block without a usable address.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/-1", "/8", "10.0.0.0/8/8",
                            "host/8", ""})
        EXPECT_FALSE(parseAddressBlock(bad)) << bad;
}

TEST(InetAddress, ListsSplitAtCommasAndBlanksAndNameTheirFirstBadItem) {
    const auto list = parseAddressList(" 127.0.0.1,10.0.0.0/8 ,\t2001:db8::/32  ");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->blocks.size(), 3u);
    for (const char* in : {"127.0.0.1", "10.1.1.1", "2001:db8::5"}) EXPECT_TRUE(list->contains(*parseInetAddress(in)));
    EXPECT_FALSE(list->contains(*parseInetAddress("127.0.0.2")));

    // Separators alone make an empty list, which is a success and differs from the refusal below.
    const auto empty = parseAddressList("  ,, ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    std::string bad;
    // One bad item refuses the whole list, even with good ones on both sides, and is handed back
    // without the blank before it.
    EXPECT_FALSE(parseAddressList("127.0.0.1, balancer.example, 10.0.0.1", &bad));
    EXPECT_EQ(bad, "balancer.example");
}

TEST(InetAddress, HostNames) {
    for (const char* name : {"localhost", "lb-1.example.net", "a", "x1.Example.COM", "123abc"})
        EXPECT_TRUE(isHostName(name)) << name;
    for (const char* name : {"", ".", "a..b", "-a", "a-", "a_b", "a b", "host."}) EXPECT_FALSE(isHostName(name)) << name;
    // A DNS label may have at most 63 characters, so these two names lie on either side of the
    // limit.
    EXPECT_TRUE(isHostName(std::string(63, 'a') + ".b"));
    EXPECT_FALSE(isHostName(std::string(64, 'a') + ".b")) << "a label of 64";
}

}  // namespace
