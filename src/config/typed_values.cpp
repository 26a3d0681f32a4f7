// The parsers of typed property values.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/typed_values.h"
#include "util/text.h"

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Returns -1 for a character that is no digit of the base: '8' is refused in base 8, 'a' in base
// 10.
int digitValue(char c, unsigned base) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
}

// Every character a digit of `base`, at least one, no overflow.
std::optional<std::uint64_t> digitsIn(std::string_view text, unsigned base) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int d = digitValue(c, base);
        if (d < 0) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(d);
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With base 10
        // and value 1844674407370955161 a next digit 5 just reaches the maximum, while 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (value > (kMax - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// Both ends belong to the range, and a failed parse passes through as nothing, so a parser's
// result can be handed in directly.
std::optional<std::uint64_t> within(std::optional<std::uint64_t> value, std::uint64_t min, std::uint64_t max) {
    if (!value || *value < min || *value > max) return std::nullopt;
    return value;
}

// Exact comparison, unlike sameLetters: "TRUE" matches no form of parseBool.
bool isOneOf(std::string_view text, std::initializer_list<std::string_view> forms) {
    for (std::string_view form : forms)
        if (text == form) return true;
    return false;
}

}  // namespace

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t min, std::uint64_t max) {
    return within(digitsIn(text, 10), min, max);
}

// "0x1F" gives 31 and "017" gives 15, while "08" is refused because 8 is no octal digit. A lone
// "0" fails both length tests and is read as decimal.
std::optional<std::uint64_t> parseBasedNumber(std::string_view text, std::uint64_t min, std::uint64_t max) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return within(digitsIn(text.substr(2), 16), min, max);
    if (text.size() > 1 && text[0] == '0') return within(digitsIn(text.substr(1), 8), min, max);
    return within(digitsIn(text, 10), min, max);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    const auto port = parseDecimal(text, 1, 65535);
    if (!port) return std::nullopt;
    // The range check makes this narrowing lossless.
    return static_cast<std::uint16_t>(*port);
}

// The unit letter is blanked out first, which leaves a plain number to trim and parse. "1.5K"
// becomes "1.5" with multiplier 1024: 1024 for the whole part plus 512 for the fraction, 1536 in
// all.
std::optional<std::uint64_t> parseByteSize(std::string_view fileSizeIn) {
    std::uint64_t multiplier = 1;
    std::string text(fileSizeIn);
    bool haveUnit = false;
    for (char& c : text) {
        std::uint64_t m = 0;
        switch (c) {
            case 'G': case 'g': m = 1073741824; break;
            case 'M': case 'm': m = 1048576; break;
            case 'K': case 'k': m = 1024; break;
            default: continue;
        }
        if (haveUnit) return std::nullopt;  // a second unit letter
        haveUnit = true;
        multiplier = m;
        // In the middle of a number the blank stays and digitsIn refuses it, as in "1K5".
        c = ' ';
    }

    // One number, blanks around it only.
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || last == std::string::npos || last < first) return std::nullopt;
    const std::string_view number = std::string_view(text).substr(first, last - first + 1);
    const size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    // Either side may be missing, so ".5K" is 512 and "5." is 5, but a lone point is no number.
    if (whole.empty() && fraction.empty()) return std::nullopt;
    for (char c : fraction)
        if (c < '0' || c > '9') return std::nullopt;

    std::uint64_t bytes = 0;
    if (!whole.empty()) {
        const auto value = digitsIn(whole, 10);
        if (!value) return std::nullopt;
        bytes = *value;
    }
    if (bytes > kMax / multiplier) return std::nullopt;
    bytes *= multiplier;
    // floor(0.f1f2...fn * multiplier), exactly: fold the digits in from the last one.
    std::uint64_t part = 0;
    // For ".25K" the digit 5 gives 5120 / 10 = 512, then 2 gives (2048 + 512) / 10 = 256. part
    // stays below multiplier, so this step cannot overflow.
    for (auto it = fraction.rbegin(); it != fraction.rend(); ++it)
        part = (static_cast<std::uint64_t>(*it - '0') * multiplier + part) / 10;
    if (bytes > kMax - part) return std::nullopt;
    return bytes + part;
}

std::optional<bool> parseBool(std::string_view text) {
    if (icmp(text, "true") || isOneOf(text, {"t", "T", "y", "Y", "1"})) return true;
    if (icmp(text, "false") || isOneOf(text, {"f", "F", "n", "N", "0"})) return false;
    return std::nullopt;
}

std::optional<size_t> parseChoice(std::string_view text, std::string_view choices) {
    size_t index = 0;
    for (;;) {
        const size_t bar = choices.find('|');
        if (icmp(text, choices.substr(0, bar))) return index;
        if (bar == std::string_view::npos) return std::nullopt;
        choices.remove_prefix(bar + 1);
        ++index;
    }
}

std::optional<ServiceType> parseServiceType(std::string_view text) {
    const auto index = parseChoice(text, kServiceTypes);
    if (!index) return std::nullopt;
    return static_cast<ServiceType>(*index);
}

std::optional<SSLMode> parseSSLMode(std::string_view text) {
    const auto choice = parseChoice(text, kSSLModes);
    if (!choice) return std::nullopt;
    // The position is the enum value, so kSSLModes and SSLMode must keep one order.
    return static_cast<SSLMode>(*choice);
}
