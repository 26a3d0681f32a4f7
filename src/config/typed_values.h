// Typed property values. Every value that has a form (a number in a range, a
// port, a size, a choice such as SSLMode) is parsed by one function here: the
// configuration check uses it to refuse a bad value before a service starts or
// is installed, and the value's reader uses it again, so that no reader can take
// a mistyped value for something else.
//
// A new property with a form gets a row in the rule table (value_rules.cpp) and
// is read through `numberValue` or the reader of its kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/findings.h"
#include "config/proptype.h"
#include "util/error.h"
#include "util/inet_address.h"

// ---- Parsers: the value, or nothing when the text is not of the form and range ----

// Decimal digits only: no blanks, sign or base prefix; leading zeros are still decimal.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t min, std::uint64_t max);
// A number whose prefix gives its base, as C does: "0x" or "0X" hexadecimal,
// another leading "0" octal, else decimal. Nothing before or after the digits.
std::optional<std::uint64_t> parseBasedNumber(std::string_view text, std::uint64_t min, std::uint64_t max);
// A TCP port to listen on: decimal, 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);
// A number of bytes with at most one unit letter K, M or G (powers of 1024, any
// letter case, before or after the number), an optional decimal fraction
// (truncated to whole bytes) and blanks around.
std::optional<std::uint64_t> parseByteSize(std::string_view text);
// A yes/no value: "true" and "false" in any letter case, and the short forms
// the loader has always settled, "t", "T", "y", "Y", "1" and "f", "F", "n",
// "N", "0"; anything else is neither.
std::optional<bool> parseBool(std::string_view text);

// The position of `text` among `choices` ("a|b|c"), letter case aside.
std::optional<size_t> parseChoice(std::string_view text, std::string_view choices);

enum class SSLMode { Optional, Required, Disabled };  // in the order of kSSLModes
inline constexpr const char* kSSLModes = "optional|required|disabled";
// "optional", "required" or "disabled", in any letter case.
std::optional<SSLMode> parseSSLMode(std::string_view text);

enum class ServiceType { Login, LogMonitor };  // in the order of kServiceTypes
inline constexpr const char* kServiceTypes = "login|logmonitor";
// "login" or "logmonitor", in any letter case.
std::optional<ServiceType> parseServiceType(std::string_view text);

// The TLS 1.2 cipher suites a service offers unless "SSLCipherList" widens them:
// only key exchanges with forward secrecy (ephemeral elliptic-curve or finite-field
// Diffie-Hellman), never one without authentication or encryption. A recorded
// session stays unreadable even to someone who later obtains the server's key.
// TLS 1.3 has no other kind of key exchange; its suites are OpenSSL's own.
inline constexpr const char* kForwardSecretCipherList = "ECDHE:DHE:!aNULL:!eNULL:@STRENGTH";
// A cipher list in OpenSSL's form that selects at least one suite for TLS 1.2 or
// earlier from those this OpenSSL offers.
bool isCipherList(std::string_view text);

// ---- What each property with a form accepts ----

struct ValueRule {
    enum class Kind {
        Decimal,  // parseDecimal within [min, max]
        Based,    // parseBasedNumber within [min, max]
        Port,     // parsePort
        Size,     // parseByteSize, at least min and, unless max is 0, at most max
        Choice,   // one of `choices` ("a|b|c"), any letter case
        Address,  // an IPv4 or IPv6 address (parseInetAddress) or a host name
        AddressList,  // addresses and CIDR blocks (parseAddressList)
        Form,     // a form of its own, accepted by `fits`; `allowed` says which
    };
    const char* key;
    Kind kind;
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    // Empty text is allowed and means the reader's default (or "not set").
    bool emptyAllowed = false;
    const char* choices = nullptr;
    // What is allowed, in words, where the words made from the kind would not say it well.
    const char* allowed = nullptr;
    bool (*fits)(std::string_view text) = nullptr;  // Kind::Form only
};

// The rule of a property (any letter case), or null when its value is free text.
const ValueRule* valueRule(std::string_view key);
// True when `text` is a value the rule accepts.
bool valueFits(const ValueRule& rule, std::string_view text);
// What the rule allows, as the end of "KEY (VALUE) must be ...".
std::string allowedText(const ValueRule& rule);
// "KEY (VALUE) must be ALLOWED", the value with its control characters neutralised.
std::string badValueText(const ValueRule& rule, std::string_view value);

// The check: an Error for each value of `values` that breaks its rule.
Findings checkPropertyValues(const propType& values);

// A value that breaks its rule, met by a reader.
class BadValue : public Error {
public:
    BadValue(const ValueRule& rule, std::string_view value) : Error(badValueText(rule, value)) {}
};

// ---- Readers for values the check has passed; each throws BadValue otherwise ----

// A yes/no property (every one is read this way): parseBool of `text`, or of the
// property table's default when `text` is of no form (false without a default).
bool booleanValue(std::string_view key, std::string_view text);

// A Decimal, Based or Size property; an empty one (where it may be) reads as the
// property table's default, and as nothing when that is empty too.
std::optional<std::uint64_t> numberValue(std::string_view key, std::string_view text);
// "SockPort".
std::uint16_t portValue(std::string_view text);
// "SSLMode".
SSLMode sslModeValue(std::string_view text);
// "ServiceType".
ServiceType serviceTypeValue(std::string_view text);
// "SSLCipherList": the list itself, or kForwardSecretCipherList when it is empty.
std::string cipherListValue(std::string_view text);
// "ProxyProtocolFrom", or another AddressList property named by `key`.
AddressList addressListValue(std::string_view text, std::string_view key = "ProxyProtocolFrom");
