// What each property with a form accepts, the check that refuses anything else,
// and the readers of checked values.
#include <cstdint>
#include <utility>
#include <string>
#include <string_view>

#include "config/admission_values.h"
#include "config/propnames.h"
#include "config/typed_values.h"
#include "util/service_log.h"
#include "util/text.h"

namespace {

using Kind = ValueRule::Kind;

// Keeps "now + interval" far from overflowing time_t (about 100 years).
constexpr std::uint64_t kMaxRotationInterval = 100ull * 366 * 86400;

// The kernel's own limits for the keep-alive options.
constexpr std::uint64_t kMaxKeepIdle = 32767;
constexpr std::uint64_t kMaxKeepInterval = 32767;
constexpr std::uint64_t kMaxKeepCount = 127;

// A log monitor holds at least one ordinary event's worth for its clients; far
// past the memory of any machine is a typing mistake.
constexpr std::uint64_t kMinLogBuffered = 1ull << 20;
// These limits are the 1M and 1024G that the MaxLogBufferedBytes row spells out in words; change
// both together.
constexpr std::uint64_t kMaxLogBuffered = 1ull << 40;
// More clients than this cannot have descriptors on an ordinary system.
constexpr std::uint64_t kMaxLogClients = 1ull << 20;
// Turns a parser that returns an optional into the plain bool function that ValueRule::fits can
// point to. The parser is a template argument, so each one gets its own function and nothing has
// to be captured.
template <auto parse>
bool fitsForm(std::string_view text) {
    return parse(text).has_value();
}

const ValueRule kRules[] = {
    {"*LogSummaryInterval", Kind::Decimal, 1, 3600, true, nullptr, nullptr},
    {"HandshakeTimeout", Kind::Decimal, 0, 86400, false, nullptr,
     "a whole number of seconds from 0 (no limit) to 86400"},
    {"ListenAddress", Kind::Address, 0, 0, true, nullptr, nullptr},
    {"ListenBacklog", Kind::Decimal, 1, 1u << 20, true, nullptr, nullptr},
    {"LogRotationInterval", Kind::Based, 0, kMaxRotationInterval, true, nullptr, nullptr},
    {"LogRotationSize", Kind::Size, 1, 0, true, nullptr, nullptr},
    {"MaxLogBufferedBytes", Kind::Size, kMinLogBuffered, kMaxLogBuffered, true, nullptr,
     "a size from 1M to 1024G: a number of bytes, or one with K, M or G (such as 64M or 1G)"},
    {"MaxEngines", Kind::Form, 0, 0, true, nullptr, "a number from 1 to 1000000 or none", fitsForm<parseSourceLimit>},
    {"MaxHeldConnections", Kind::Decimal, 1, kMaxHeldConnections, true, nullptr, nullptr},
    {"MaxLogClients", Kind::Decimal, 1, kMaxLogClients, true, nullptr, nullptr},
    {"MaxStartups", Kind::Form, 0, 0, true, nullptr,
     "START:RATE:FULL (such as 1024:30:2048; START up to FULL, RATE a share from 0 to 100 per cent) or one number, "
     "each from 1 to 1000000",
     fitsForm<parseMaxStartups>},
    {"PerSourceMaxEngines", Kind::Form, 0, 0, true, nullptr, "a number from 1 to 1000000 or none",
     fitsForm<parseSourceLimit>},
    {"PerSourceMaxLogClients", Kind::Decimal, 1, kMaxLogClients, true, nullptr, nullptr},
    {"PerSourceMaxStartups", Kind::Form, 0, 0, true, nullptr, "a number from 1 to 1000000 or none",
     fitsForm<parseSourceLimit>},
    {"PerSourceNetBlockSize", Kind::Form, 0, 0, true, nullptr,
     "IPV4BITS or IPV4BITS:IPV6BITS (such as 32:64), from 0 to 32 and from 0 to 128", fitsForm<parseNetBlockSize>},
    {"PerSourcePenalties", Kind::Form, 0, 0, true, nullptr,
     "no, yes, or NAME:DURATION items (such as authfail:5s noauth:1s crash:90s min:15s max:10m; NAME authfail, noauth, "
     "crash, min or max, each once, min not above max; DURATION in seconds or with s, m, h or d, up to 30 days)",
     fitsForm<parsePenalties>},
    {"PerSourcePenaltyExemptList", Kind::AddressList, 0, 0, true, nullptr, nullptr},
    {"ProxyProtocolFrom", Kind::AddressList, 0, 0, true, nullptr, nullptr},
    {"ServiceType", Kind::Choice, 0, 0, false, kServiceTypes, nullptr},
    {"SockPort", Kind::Port, 1, 65535, false, nullptr, nullptr},
    {"SSLCipherList", Kind::Form, 0, 0, true, nullptr,
     "a cipher list in OpenSSL's form that names at least one TLS 1.2 suite this system offers (such as "
     "ECDHE:DHE:!aNULL:!eNULL:@STRENGTH)",
     isCipherList},
    {"SSLMode", Kind::Choice, 0, 0, false, kSSLModes, nullptr},
    {"StatusPageFrom", Kind::AddressList, 0, 0, true, nullptr, nullptr},
    {"TCPKeepCount", Kind::Decimal, 1, kMaxKeepCount, true, nullptr, nullptr},
    {"TCPKeepIdle", Kind::Decimal, 1, kMaxKeepIdle, true, nullptr, nullptr},
    {"TCPKeepInterval", Kind::Decimal, 1, kMaxKeepInterval, true, nullptr, nullptr},
    {"Umask", Kind::Based, 0, 0777, true, nullptr,
     "a file creation mask from 0 to 0777, octal with a leading 0 (such as 022)"},
};

// "optional|required|disabled" becomes "optional, required or disabled": a separator goes in
// before each choice but the first, and a missing bar marks the last.
std::string choiceList(std::string_view choices) {
    std::string list;
    for (;;) {
        const size_t bar = choices.find('|');
        const std::string_view choice = choices.substr(0, bar);
        if (!list.empty()) list += bar == std::string_view::npos ? " or " : ", ";
        list += choice;
        if (bar == std::string_view::npos) return list;
        choices.remove_prefix(bar + 1);
    }
}

std::string range(const ValueRule& rule) {
    return "from " + std::to_string(rule.min) + " to " + std::to_string(rule.max);
}

// Digits and dots only: meant as an IPv4 address, never a host name.
bool looksDotted(std::string_view text) { return text.find_first_not_of("0123456789.") == std::string_view::npos; }

[[noreturn]] void refuse(const ValueRule& rule, std::string_view text) { throw BadValue(rule, text); }

// A key without a row is a mistake in the calling code, not in the configuration, so it throws a
// plain Error and not BadValue.
const ValueRule& ruleOf(std::string_view key) {
    const ValueRule* rule = valueRule(key);
    if (rule == nullptr) throw Error("no value rule for " + std::string(key));
    return *rule;
}

}  // namespace

const ValueRule* valueRule(std::string_view key) {
    for (const ValueRule& rule : kRules)
        if (icmp(key, rule.key)) return &rule;
    return nullptr;
}

bool valueFits(const ValueRule& rule, std::string_view text) {
    // Settled before any parser: an empty "ListenBacklog" passes here, while an empty "SockPort"
    // goes on to parsePort and fails.
    if (text.empty() && rule.emptyAllowed) return true;
    switch (rule.kind) {
        case Kind::Decimal: return parseDecimal(text, rule.min, rule.max).has_value();
        case Kind::Based: return parseBasedNumber(text, rule.min, rule.max).has_value();
        case Kind::Port: return parsePort(text).has_value();
        case Kind::Size: {
            const auto size = parseByteSize(text);
            return size && *size >= rule.min && (rule.max == 0 || *size <= rule.max);
        }
        case Kind::Choice: return parseChoice(text, rule.choices).has_value();
        // The address form is tried first; text of digits and dots alone that fails it is not
        // tried as a host name.
        case Kind::Address: return parseInetAddress(text) || (!looksDotted(text) && isHostName(text));
        case Kind::AddressList: return parseAddressList(text).has_value();
        case Kind::Form: return rule.fits != nullptr && rule.fits(text);
    }
    return false;
}

// The row's own words win over those built from the kind. SockPort has none and gives "a port
// number from 1 to 65535".
std::string allowedText(const ValueRule& rule) {
    std::string text;
    if (rule.allowed != nullptr) {
        text = rule.allowed;
    } else {
        switch (rule.kind) {
            case Kind::Decimal: text = "a whole number " + range(rule); break;
            case Kind::Based: text = "a whole number " + range(rule) + " (0x for hexadecimal, a leading 0 for octal)"; break;
            case Kind::Port: text = "a port number " + range(rule); break;
            case Kind::Size:
                text = "a size of at least " + std::to_string(rule.min) +
                       " byte: a number of bytes, or one with K, M or G (such as 512M or 1G)";
                break;
            case Kind::Choice: text = choiceList(rule.choices) + " (any letter case)"; break;
            case Kind::Address:
                text = "an IPv4 or IPv6 address (such as 0.0.0.0, 192.0.2.10, ::1, or :: for both families) or a "
                       "host name";
                break;
            case Kind::AddressList:
                text = "IPv4 or IPv6 addresses or CIDR blocks (such as 10.0.0.5, 2001:db8::/32), separated by commas "
                       "or blanks";
                break;
            case Kind::Form: text = "of its form"; break;
        }
    }
    // Added to a row's own words as well. TCPKeepCount ends up as "a whole number from 1 to 127,
    // or empty for the default".
    if (rule.emptyAllowed) text += ", or empty for the default";
    return text;
}

std::string badValueText(const ValueRule& rule, std::string_view value) {
    return std::string(rule.key) + " (" + oneLine(value) + ") must be " + allowedText(rule);
}

Findings checkPropertyValues(const propType& values) {
    Findings findings;
    for (const ValueRule& rule : kRules) {
        const auto it = values.find(rule.key);
        if (it != values.end() && !valueFits(rule, it->second))
            findings.push_back(Finding::error(rule.key, badValueText(rule, it->second)));
    }
    return findings;
}

bool booleanValue(std::string_view key, std::string_view text) {
    if (const auto value = parseBool(text)) return *value;
    return parseBool(propertyDefault(key)).value_or(false);
}

std::optional<std::uint64_t> numberValue(std::string_view key, std::string_view text) {
    const ValueRule& rule = ruleOf(key);
    // An empty value stands for the table's default, which may be empty itself ("not set").
    if (text.empty() && rule.emptyAllowed) {
        text = propertyDefault(key);
        if (text.empty()) return std::nullopt;
    }
    std::optional<std::uint64_t> value;
    switch (rule.kind) {
        case Kind::Decimal: value = parseDecimal(text, rule.min, rule.max); break;
        case Kind::Based: value = parseBasedNumber(text, rule.min, rule.max); break;
        case Kind::Size:
            value = parseByteSize(text);
            if (value && (*value < rule.min || (rule.max != 0 && *value > rule.max))) value.reset();
            break;
        case Kind::Port:
        case Kind::Choice:
        case Kind::Address:
        case Kind::AddressList:
        case Kind::Form: break;
    }
    if (!value) refuse(rule, text);
    return value;
}

// The rule is fetched only on failure, for the wording; the range applied is the one in parsePort.
std::uint16_t portValue(std::string_view text) {
    const auto port = parsePort(text);
    if (!port) refuse(ruleOf("SockPort"), text);
    return *port;
}

AddressList addressListValue(std::string_view text, std::string_view key) {
    auto list = parseAddressList(text);
    // key only selects the rule named in the error; a key without a row throws Error here instead.
    if (!list) refuse(ruleOf(key), text);
    // Without the move the list would be copied, since *list is an lvalue inside the optional.
    return std::move(*list);
}

std::string cipherListValue(std::string_view text) {
    if (text.empty()) return kForwardSecretCipherList;
    if (!isCipherList(text)) refuse(ruleOf("SSLCipherList"), text);
    return std::string(text);
}

ServiceType serviceTypeValue(std::string_view text) {
    const auto type = parseServiceType(text);
    if (!type) refuse(ruleOf("ServiceType"), text);
    return *type;
}

SSLMode sslModeValue(std::string_view text) {
    const auto mode = parseSSLMode(text);
    if (!mode) refuse(ruleOf("SSLMode"), text);
    // Reached only with a mode present, as refuse never returns.
    return *mode;
}
