#include "net/proxy_header.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "util/login_path.h"

namespace {

constexpr std::uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2Fixed = 16;
constexpr std::string_view kV1Start = "PROXY ";
// "PROXY UNKNOWN\r\n" is the shortest line; 107 bytes with its CRLF the longest.
constexpr size_t kV1Shortest = 15;
constexpr size_t kV1Longest = 107;

ProxyScan needMore(size_t need) {
    ProxyScan scan;
    scan.need = need;
    return scan;
}

ProxyScan malformed(std::string problem) {
    ProxyScan scan;
    scan.state = ProxyScan::State::Malformed;
    scan.problem = std::move(problem);
    return scan;
}

ProxyScan complete(ProxyHeader header) {
    ProxyScan scan;
    scan.state = ProxyScan::State::Complete;
    scan.header = header;
    return scan;
}

// A decimal port: 0 to 65535, no leading zeros.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<InetAddress> parseFamilyAddress(std::string_view text, bool v6) {
    // The family named on the line decides the form: no colon form for TCP4, no dotted quad alone for TCP6.
    if ((text.find(':') != std::string_view::npos) != v6) return std::nullopt;
    return parseInetAddress(text);
}

// The line without its CRLF; `length` counts the CRLF.
ProxyScan parseV1Line(std::string_view line, size_t length) {
    ProxyHeader header;
    header.version = 1;
    header.length = length;
    std::string_view rest = line.substr(kV1Start.size());
    if (rest == "UNKNOWN" || rest.starts_with("UNKNOWN ")) return complete(header);  // the rest is ignored

    std::vector<std::string_view> fields;
    size_t at = 0;
    for (;;) {
        const size_t space = rest.find(' ', at);
        fields.push_back(rest.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6"))
        return malformed("version 1 line is not \"TCP4\", \"TCP6\" or \"UNKNOWN\" with its four fields");
    const bool v6 = fields[0] == "TCP6";
    const auto source = parseFamilyAddress(fields[1], v6);
    const auto destination = parseFamilyAddress(fields[2], v6);
    if (!source || !destination) return malformed("version 1 address is not a " + std::string(fields[0]) + " address");
    const auto sourcePort = parsePort(fields[3]);
    const auto destinationPort = parsePort(fields[4]);
    if (!sourcePort || !destinationPort) return malformed("version 1 port is not a number from 0 to 65535");
    header.kind = ProxyHeader::Kind::Relayed;
    header.source = {*source, *sourcePort};
    header.destination = {*destination, *destinationPort};
    return complete(header);
}

ProxyScan scanV1(std::span<const std::uint8_t> bytes) {
    const size_t prefix = std::min(bytes.size(), kV1Start.size());
    if (std::memcmp(bytes.data(), kV1Start.data(), prefix) != 0) return malformed("not a PROXY header");
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') return malformed("version 1 line has a line feed without a carriage return");
        if (bytes[i] != '\r') continue;
        if (i + 1 == bytes.size()) break;
        if (bytes[i + 1] != '\n') return malformed("version 1 line has a carriage return without a line feed");
        const std::string_view line(reinterpret_cast<const char*>(bytes.data()), i);
        return parseV1Line(line, i + 2);
    }
    if (bytes.size() >= kV1Longest) return malformed("version 1 line has no CRLF within 107 bytes");
    return needMore(bytes.size() < kV1Shortest ? kV1Shortest - bytes.size() : 1);
}

std::uint16_t bigEndian16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

ProxyScan scanV2(std::span<const std::uint8_t> bytes) {
    const size_t prefix = std::min(bytes.size(), sizeof kV2Signature);
    if (std::memcmp(bytes.data(), kV2Signature, prefix) != 0) return malformed("not a PROXY header");
    if (bytes.size() < kV2Fixed) return needMore(kV2Fixed - bytes.size());

    const std::uint8_t versionCommand = bytes[12], familyProtocol = bytes[13];
    if (versionCommand >> 4 != 2) return malformed("version 2 header with version " + std::to_string(versionCommand >> 4));
    const unsigned command = versionCommand & 0x0F;
    if (command > 1) return malformed("version 2 header with unknown command " + std::to_string(command));
    const unsigned family = familyProtocol >> 4, protocol = familyProtocol & 0x0F;
    if (family > 3 || protocol > 2 || (family == 0) != (protocol == 0))
        return malformed("version 2 header with unknown address family and protocol " + std::to_string(familyProtocol));
    const size_t addressLength = bigEndian16(bytes.data() + 14);
    // Each family's addresses (and ports) must fit in what the header says follows.
    static constexpr size_t kAddressBytes[4] = {0, 12, 36, 216};
    if (command == 1 && addressLength < kAddressBytes[family])
        return malformed("version 2 header too short for its addresses: " + std::to_string(addressLength) + " bytes");
    const size_t total = kV2Fixed + addressLength;
    if (bytes.size() < total) return needMore(total - bytes.size());

    ProxyHeader header;
    header.version = 2;
    header.length = total;
    if (command == 0) {
        header.kind = ProxyHeader::Kind::Local;
    } else if (familyProtocol == 0x11) {
        const std::uint8_t* at = bytes.data() + kV2Fixed;
        header.kind = ProxyHeader::Kind::Relayed;
        header.source = {InetAddress::v4({at[0], at[1], at[2], at[3]}), bigEndian16(at + 8)};
        header.destination = {InetAddress::v4({at[4], at[5], at[6], at[7]}), bigEndian16(at + 10)};
    } else if (familyProtocol == 0x21) {
        const std::uint8_t* at = bytes.data() + kV2Fixed;
        std::uint8_t source[16], destination[16];
        std::memcpy(source, at, 16);
        std::memcpy(destination, at + 16, 16);
        header.kind = ProxyHeader::Kind::Relayed;
        header.source = {InetAddress::v6(source), bigEndian16(at + 32)};
        header.destination = {InetAddress::v6(destination), bigEndian16(at + 34)};
    }
    // Anything else (unspecified, datagrams, local sockets) says nothing about a TCP client.
    return complete(header);
}

}  // namespace

ProxyScan scanProxyHeader(std::span<const std::uint8_t> bytes) {
    // Both forms are at least this long, so the first read takes nothing else.
    if (bytes.empty()) return needMore(8);
    if (bytes[0] == kV2Signature[0]) return scanV2(bytes);
    return scanV1(bytes);
}

ProxyScan readProxyHeader(CSocket& socket) {
    std::vector<std::uint8_t> bytes;
    for (;;) {
        ProxyScan scan = scanProxyHeader(bytes);
        if (scan.state != ProxyScan::State::NeedMore) return scan;
        const size_t have = bytes.size();
        bytes.resize(have + scan.need);
        if (socket.ReadWait(bytes.data() + have, scan.need) != static_cast<int>(scan.need))
            return malformed("truncated: the connection ended or the time ran out before the header was whole");
    }
}

LOGIN_PATH bool looksLikeProxyHeader(const char* opening, size_t length) {
    if (length < 6) return false;
    return std::memcmp(opening, kV1Start.data(), 6) == 0 || std::memcmp(opening, kV2Signature, 6) == 0;
}
