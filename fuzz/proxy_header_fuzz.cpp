// The PROXY header scanner, driven as the connection reads it (asking for the
// bytes it needs, never more), against a model written from the protocol's
// text in another way: one pass over the whole input, a regular expression for
// the version 1 line and the system's inet_pton for its addresses.
//
// Both must accept exactly the same headers, with the same length, kind and
// endpoints; whatever one refuses (malformed, or cut short by the end of the
// input) the other refuses too. A header found is never read past its end.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <span>
#include <string>

#include "fuzz_util.h"
#include "net/proxy_header.h"

namespace {

// One reading of an input, filled in by drive() and by the model functions alike so that same()
// can compare them. A default-constructed one means refused, which is why a refusal is simply
// "return {}". The endpoints carry meaning only when the kind is Relayed.
struct Verdict {
    bool accepted = false;
    size_t length = 0;
    ProxyHeader::Kind kind = ProxyHeader::Kind::Unknown;
    int version = 0;
    Endpoint source, destination;
};

std::string describe(const Verdict& v) {
    if (!v.accepted) return "refused";
    std::string text = "v" + std::to_string(v.version) + " length " + std::to_string(v.length) + " kind " +
                       std::to_string(static_cast<int>(v.kind));
    if (v.kind == ProxyHeader::Kind::Relayed)
        text += " " + endpointText(v.source) + " -> " + endpointText(v.destination);
    return text;
}

// Two refusals are equal whatever their other fields hold. Endpoints count only for Relayed, since
// the model leaves them unset for the other kinds.
bool same(const Verdict& a, const Verdict& b) {
    if (a.accepted != b.accepted) return false;
    if (!a.accepted) return true;
    if (a.length != b.length || a.kind != b.kind || a.version != b.version) return false;
    return a.kind != ProxyHeader::Kind::Relayed || (a.source == b.source && a.destination == b.destination);
}

// ---- The scanner, fed as readProxyHeader feeds it ----

Verdict drive(std::span<const std::uint8_t> input) {
    // Bytes handed over so far. The first scan sees an empty span, so even the first read is sized
    // by the scanner's own request.
    size_t have = 0;
    for (;;) {
        const ProxyScan scan = scanProxyHeader(input.first(have));
        if (scan.state == ProxyScan::State::Malformed) {
            if (scan.problem.empty()) fuzzutil::fail("a refusal without its reason");
            return {};
        }
        if (scan.state == ProxyScan::State::Complete) {
            // Bytes arrive only as asked for, so a complete header must end exactly at the last
            // one. A smaller length would mean the scanner had asked for bytes beyond the header.
            if (scan.header.length != have) fuzzutil::fail("the header's length is not what was read");
            Verdict v;
            v.accepted = true;
            v.length = scan.header.length;
            v.kind = scan.header.kind;
            v.version = scan.header.version;
            v.source = scan.header.source;
            v.destination = scan.header.destination;
            return v;
        }
        // A request for nothing would repeat the same scan forever.
        if (scan.need == 0) fuzzutil::fail("asked for no bytes");
        // Since `have` never exceeds the input's size, the subtraction can't wrap, whereas adding
        // a huge `need` to `have` could.
        if (scan.need > input.size() - have) return {};  // the stream ended first
        have += scan.need;
    }
}

// ---- The model ----

InetAddress fromBytes(const std::uint8_t* bytes, bool v6) {
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    InetAddress a;
    if (v6 && std::memcmp(bytes, mapped, 12) != 0) {
        a.family = InetAddress::Family::V6;
        std::memcpy(a.bytes.data(), bytes, 16);
    } else {
        std::memcpy(a.bytes.data(), v6 ? bytes + 12 : bytes, 4);
    }
    return a;
}

std::optional<InetAddress> modelAddress(const std::string& text, bool v6) {
    // inet_pton stops at the first NUL, so without this test an address followed by NUL and junk
    // would pass.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    std::uint8_t bytes[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1) return std::nullopt;
    return fromBytes(bytes, v6);
}

Verdict modelV1(const std::string& text) {
    const size_t end = text.find("\r\n");
    // The limit of 107 includes the line end: CR LF found at offset 105 is still accepted, at 106
    // it is refused.
    if (end == std::string::npos || end + 2 > 107) return {};
    const std::string line = text.substr(0, end);
    // Only the pair ends the line. A lone CR or LF before it must be refused here, because the
    // UNKNOWN form takes any text and the expression's [^ ]+ would match either character.
    if (line.find_first_of("\r\n") != std::string::npos) return {};
    Verdict v;
    v.version = 1;
    v.length = end + 2;
    // Whatever follows "UNKNOWN " is ignored, and the kind stays Unknown. "PROXY UNKNOWNX" falls
    // through to the expression and is refused there.
    if (line == "PROXY UNKNOWN" || line.rfind("PROXY UNKNOWN ", 0) == 0) {
        v.accepted = true;
        return v;
    }
    // Fields are separated by exactly one space, and a port has no leading zero: "80" matches,
    // "080" does not. At most five digits match, so std::stol can't overflow; 99999 gets through
    // here and is refused by the range test below.
    static const std::regex form("PROXY (TCP4|TCP6) ([^ ]+) ([^ ]+) (0|[1-9][0-9]{0,4}) (0|[1-9][0-9]{0,4})");
    std::smatch m;
    if (!std::regex_match(line, m, form)) return {};
    const bool v6 = m[1] == "TCP6";
    const auto source = modelAddress(m[2], v6), destination = modelAddress(m[3], v6);
    const long sourcePort = std::stol(m[4]), destinationPort = std::stol(m[5]);
    if (!source || !destination || sourcePort > 65535 || destinationPort > 65535) return {};
    v.accepted = true;
    v.kind = ProxyHeader::Kind::Relayed;
    v.source = {*source, static_cast<std::uint16_t>(sourcePort)};
    v.destination = {*destination, static_cast<std::uint16_t>(destinationPort)};
    return v;
}

Verdict modelV2(std::span<const std::uint8_t> b) {
    static const std::uint8_t signature[12] = {13, 10, 13, 10, 0, 13, 10, 'Q', 'U', 'I', 'T', 10};
    // The size test comes first because the fixed 16 bytes are read without further checks below.
    if (b.size() < 16 || std::memcmp(b.data(), signature, 12) != 0) return {};
    // The high half of the byte is the version and the low half the command: 0x21 gives version 2,
    // command 1.
    const int version = b[12] / 16, command = b[12] % 16;
    const int familyProtocol = b[13];
    const size_t length = static_cast<size_t>(b[14]) * 256 + b[15];
    if (version != 2 || (command != 0 && command != 1)) return {};
    static const int valid[] = {0x00, 0x11, 0x12, 0x21, 0x22, 0x31, 0x32};
    if (std::find(std::begin(valid), std::end(valid), familyProtocol) == std::end(valid)) return {};
    if (command == 1) {
        // Two addresses and two ports take 4+4+2+2 = 12 bytes for IPv4 and 16+16+2+2 = 36 for
        // IPv6; family 3 needs 216. Only command 1 has this minimum. A longer block is accepted,
        // and its surplus still counts towards the header's length.
        const size_t needed = familyProtocol / 16 == 1 ? 12 : familyProtocol / 16 == 2 ? 36 : familyProtocol ? 216 : 0;
        if (length < needed) return {};
    }
    if (b.size() < 16 + length) return {};
    Verdict v;
    v.accepted = true;
    v.version = 2;
    v.length = 16 + length;
    // Command 0 is Local whatever the family byte says. With command 1, only 0x11 and 0x21 yield
    // endpoints; the other valid values are accepted with the kind left Unknown.
    if (command == 0) {
        v.kind = ProxyHeader::Kind::Local;
    } else if (familyProtocol == 0x11 || familyProtocol == 0x21) {
        const bool v6 = familyProtocol == 0x21;
        const size_t width = v6 ? 16 : 4;
        const std::uint8_t* at = b.data() + 16;
        v.kind = ProxyHeader::Kind::Relayed;
        // Both ports follow both addresses, high byte first. For IPv4 the source port is at
        // offsets 8 and 9 and the destination port at 10 and 11, which the minimum length above
        // guarantees are present.
        v.source = {fromBytes(at, v6), static_cast<std::uint16_t>(at[2 * width] << 8 | at[2 * width + 1])};
        v.destination = {fromBytes(at + width, v6), static_cast<std::uint16_t>(at[2 * width + 2] << 8 | at[2 * width + 3])};
    }
    return v;
}

Verdict model(std::span<const std::uint8_t> input) {
    if (!input.empty() && input[0] == '\r') return modelV2(input);
    const std::string text(reinterpret_cast<const char*>(input.data()), input.size());
    if (text.rfind("PROXY ", 0) != 0) return {};
    return modelV1(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The longest version 2 header is 16 + 65535 = 65551 bytes, so the limit leaves room for one
    // with data after it. Returning -1 keeps the input out of libFuzzer's corpus.
    if (size > 70000) return -1;
    const std::span<const std::uint8_t> input(data, size);
    const Verdict scanned = drive(input);
    const Verdict expected = model(input);
    if (!same(scanned, expected))
        fuzzutil::fail("scanner says " + describe(scanned) + ", the model " + describe(expected));
    if (scanned.accepted) {
        // The header alone is the same header: nothing after it counted.
        const Verdict alone = drive(input.first(scanned.length));
        if (!same(alone, scanned)) fuzzutil::fail("the bytes after the header changed it");
        if (!looksLikeProxyHeader(reinterpret_cast<const char*>(data), size))
            fuzzutil::fail("a header's opening bytes were not recognised");
    }
    return 0;
}
