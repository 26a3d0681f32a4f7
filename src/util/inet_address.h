// Internet addresses as the service meets them: a client's, the one a service
// listens on, and blocks of trusted addresses. An IPv4 client that reaches a
// dual-stack socket arrives as an IPv4-mapped IPv6 address; it is taken back
// to IPv4 here, so every address is shown, logged and compared in its own family.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct InetAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    // Network order; an IPv4 address uses the first 4 bytes, the rest stay 0.
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const InetAddress&) const = default;
    unsigned bits() const { return family == Family::V4 ? 32 : 128; }

    static InetAddress v4(const std::uint8_t (&octets)[4]);
    static InetAddress v6(const std::uint8_t (&octets)[16]);
};

// An IPv4 address in dotted decimal (four numbers, no leading zeros) or an IPv6
// address in colon form (a trailing dotted quad allowed); no brackets, zone or
// prefix. An IPv4-mapped IPv6 address comes out as IPv4.
std::optional<InetAddress> parseInetAddress(std::string_view text);
// Dotted decimal, or the shortest colon form (as inet_ntop(3) writes them).
std::string inetAddressText(const InetAddress& address);
// The same into `out`, without allocating; returns its length.
inline constexpr size_t kInetAddressTextSize = 46;
size_t formatInetAddress(const InetAddress& address, char (&out)[kInetAddressTextSize]);

// One end of a TCP connection.
struct Endpoint {
    InetAddress address;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};
// The endpoint of an IPv4 or IPv6 socket address (mapped IPv4 taken back to
// IPv4); nothing for any other family or a short address.
std::optional<Endpoint> endpointFrom(const sockaddr* address, socklen_t length);
// "192.0.2.7 port 40000", "2001:db8::7 port 40000".
std::string endpointText(const Endpoint& endpoint);

// An address with a prefix length: every address whose first `prefix` bits are those of `base`.
struct AddressBlock {
    InetAddress base;  // bits past the prefix are 0
    unsigned prefix = 0;
    bool contains(const InetAddress& address) const;
    bool operator==(const AddressBlock&) const = default;
};
// The block of `prefix` leading bits (at most the family's width) that holds `address`.
AddressBlock blockOf(const InetAddress& address, unsigned prefix);
// "ADDRESS" (the one address) or "ADDRESS/N", N in decimal up to the family's
// width; bits past the prefix are dropped. A block of IPv4-mapped IPv6
// addresses (::ffff:0:0/96 and inside it) is the same block in IPv4; a wider
// IPv6 block stays IPv6 and so holds no IPv4 client.
std::optional<AddressBlock> parseAddressBlock(std::string_view text);

// A host name as DNS writes it: labels of letters, digits and hyphens (not at
// either end), 1 to 63 characters each, separated by dots, 253 at most in all.
bool isHostName(std::string_view text);

// Blocks of a list property such as "127.0.0.1, 10.0.0.0/8 2001:db8::/32":
// items separated by commas, blanks or both.
struct AddressList {
    std::vector<AddressBlock> blocks;
    bool empty() const { return blocks.empty(); }
    bool contains(const InetAddress& address) const;
};
// The list, or the first item that is no block (in `badItem` when given).
std::optional<AddressList> parseAddressList(std::string_view text, std::string* badItem = nullptr);
