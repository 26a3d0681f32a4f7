#include "util/inet_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "util/login_path.h"
#include "util/text.h"

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::uint8_t* bytes) { return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0; }

InetAddress fromV6Bytes(const std::uint8_t* bytes) {
    InetAddress address;
    if (isMapped(bytes)) {
        std::copy(bytes + 12, bytes + 16, address.bytes.begin());
        return address;
    }
    address.family = InetAddress::Family::V6;
    std::copy(bytes, bytes + 16, address.bytes.begin());
    return address;
}

// Dotted decimal: exactly four numbers 0-255, no leading zeros, nothing else.
bool parseDottedQuad(std::string_view text, std::uint8_t* out) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const size_t start = at;
        unsigned value = 0;
        // Stopping after three digits bounds the value at 999; a fourth digit is left unread and
        // fails as a missing dot, or at the end as leftover text.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        const size_t digits = at - start;
        // "0" passes, while "00", "01" and "256" do not.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        out[part] = static_cast<std::uint8_t>(value);
    }
    return at == text.size();
}

// Leaves `out` untouched on failure. Three characters are enough for the largest width, 128; signs
// and blanks are refused.
bool parseDecimalPrefix(std::string_view text, unsigned max, unsigned& out) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

}  // namespace

InetAddress InetAddress::v4(const std::uint8_t (&octets)[4]) {
    InetAddress address;
    std::copy(std::begin(octets), std::end(octets), address.bytes.begin());
    return address;
}

InetAddress InetAddress::v6(const std::uint8_t (&octets)[16]) { return fromV6Bytes(octets); }

std::optional<InetAddress> parseInetAddress(std::string_view text) {
    InetAddress address;
    if (text.find(':') == std::string_view::npos) {
        if (!parseDottedQuad(text, address.bytes.data())) return std::nullopt;
        return address;
    }
    // The longest colon form, with a dotted quad at its end, has 45 characters.
    if (text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
    // The colon form's own dotted quad must follow the same rules as a plain one.
    const size_t lastColon = text.rfind(':');
    const std::string_view tail = text.substr(lastColon + 1);
    if (tail.find('.') != std::string_view::npos) {
        std::uint8_t quad[4];
        if (!parseDottedQuad(tail, quad)) return std::nullopt;
    }
    std::uint8_t bytes[16];
    // The copy supplies the terminator a string_view lacks. A NUL inside the text was refused
    // above because it would end the C string early and hide whatever follows.
    if (::inet_pton(AF_INET6, std::string(text).c_str(), bytes) != 1) return std::nullopt;
    return fromV6Bytes(bytes);
}

std::string inetAddressText(const InetAddress& address) {
    char text[kInetAddressTextSize];
    return std::string(text, formatInetAddress(address, text));
}

namespace {

LOGIN_PATH char* dottedQuad(const std::uint8_t* bytes, char* at) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *at++ = '.';
        char digits[3];
        char* const end = digits + sizeof digits;
        at = std::copy(decimalBefore(end, bytes[i]), end, at);
    }
    return at;
}

}  // namespace

LOGIN_PATH size_t formatInetAddress(const InetAddress& address, char (&out)[kInetAddressTextSize]) {
    const std::uint8_t* bytes = address.bytes.data();
    if (address.family == InetAddress::Family::V4) return static_cast<size_t>(dottedQuad(bytes, out) - out);
    unsigned words[8];
    for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The first of the longest runs of two or more zero words becomes "::".
    int best = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && words[end] == 0) ++end;
        if (end - i > bestLength) {
            best = i;
            bestLength = end - i;
        }
        i = end;
    }
    if (bestLength < 2) best = -1;
    static constexpr char kHex[] = "0123456789abcdef";
    char* at = out;
    for (int i = 0; i < 8; ++i) {
        if (best >= 0 && i >= best && i < best + bestLength) {
            if (i == best) *at++ = ':';
            continue;
        }
        if (i != 0) *at++ = ':';
        // An IPv4 address within (::a.b.c.d, ::ffff:a.b.c.d) ends in dotted decimal.
        if (i == 6 && best == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
            at = dottedQuad(bytes + 12, at);
            break;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = words[i] >> shift & 0xf;
            if (leading && digit == 0 && shift != 0) continue;
            leading = false;
            *at++ = kHex[digit];
        }
    }
    if (best >= 0 && best + bestLength == 8) *at++ = ':';
    return static_cast<size_t>(at - out);
}

std::optional<Endpoint> endpointFrom(const sockaddr* address, socklen_t length) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        // Copied out rather than read through a cast pointer, so the caller's buffer need not be
        // aligned for this type.
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        Endpoint endpoint;
        std::memcpy(endpoint.address.bytes.data(), &in.sin_addr, 4);
        endpoint.port = ntohs(in.sin_port);
        return endpoint;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        return Endpoint{fromV6Bytes(in6.sin6_addr.s6_addr), ntohs(in6.sin6_port)};
    }
    return std::nullopt;
}

std::string endpointText(const Endpoint& endpoint) {
    return inetAddressText(endpoint.address) + " port " + std::to_string(endpoint.port);
}

bool AddressBlock::contains(const InetAddress& address) const {
    if (address.family != base.family) return false;
    const unsigned whole = prefix / 8, rest = prefix % 8;
    if (!std::equal(base.bytes.begin(), base.bytes.begin() + whole, address.bytes.begin())) return false;
    // Besides leaving nothing to compare, a full IPv6 prefix of 128 puts `whole` at 16, one past
    // the last byte.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address.bytes[whole] & mask) == base.bytes[whole];
}

std::optional<AddressBlock> parseAddressBlock(std::string_view text) {
    const size_t slash = text.find('/');
    const std::string_view addressText = text.substr(0, slash);
    AddressBlock block;
    // The prefix is counted in the family as written, before a mapped address is taken back to IPv4.
    const bool writtenV6 = addressText.find(':') != std::string_view::npos;
    const unsigned width = writtenV6 ? 128 : 32;
    block.prefix = width;
    if (slash != std::string_view::npos && !parseDecimalPrefix(text.substr(slash + 1), width, block.prefix))
        return std::nullopt;
    const std::optional<InetAddress> address = parseInetAddress(addressText);
    if (!address) return std::nullopt;
    block.base = *address;
    if (writtenV6 && address->family == InetAddress::Family::V4) {
        if (block.prefix < 96) {
            block.base.family = InetAddress::Family::V6;
            block.base.bytes = {};
            std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), block.base.bytes.begin());
            std::copy(address->bytes.begin(), address->bytes.begin() + 4, block.base.bytes.begin() + 12);
        } else {
            block.prefix -= 96;
        }
    }
    return blockOf(block.base, block.prefix);
}

AddressBlock blockOf(const InetAddress& address, unsigned prefix) {
    AddressBlock block{address, std::min(prefix, address.bits())};
    for (unsigned bit = block.prefix; bit < block.base.bits(); ++bit)
        block.base.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return block;
}

bool isHostName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    size_t labelStart = 0;
    // Running one step past the last character puts the final label through the same check as the
    // others. A trailing dot leaves an empty label there and is refused.
    for (size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || text[at] == '.') {
            const size_t length = at - labelStart;
            if (length == 0 || length > 63 || text[labelStart] == '-' || text[at - 1] == '-') return false;
            labelStart = at + 1;
            continue;
        }
        const char c = text[at];
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-') return false;
    }
    return true;
}

LOGIN_PATH bool AddressList::contains(const InetAddress& address) const {
    return std::any_of(blocks.begin(), blocks.end(), [&](const AddressBlock& block) { return block.contains(address); });
}

std::optional<AddressList> parseAddressList(std::string_view text, std::string* badItem) {
    AddressList list;
    const auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    size_t at = 0;
    while (at < text.size()) {
        if (separator(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !separator(text[end])) ++end;
        const std::string_view item = text.substr(at, end - at);
        const std::optional<AddressBlock> block = parseAddressBlock(item);
        if (!block) {
            if (badItem) *badItem = std::string(item);
            return std::nullopt;
        }
        list.blocks.push_back(*block);
        at = end;
    }
    return list;
}
