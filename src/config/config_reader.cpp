// The line grammar shared by the configuration and environment files, and the listings.
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

#include "config/config.h"
#include "config/helpers.h"
#include "util/text.h"

namespace {

std::string trimBlanks(const char* begin, const char* end) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    return std::string(begin, end);
}

void cutAt(char* text, char c) {
    if (char* p = std::strchr(text, c)) *p = '\0';
}

}  // namespace

std::istream& operator>>(std::istream& is, propType& map) {
    char buffer[512];
    while (is.good()) {
        // A line too long for the buffer sets failbit; its first part still counts.
        buffer[0] = '\0';
        is.getline(buffer, sizeof buffer);
        // Embedded NUL bytes end the text of the line, like the line end does.
        cutAt(buffer, '\n');
        cutAt(buffer, '\r');
        cutAt(buffer, '#');
        char* equals = std::strchr(buffer, '=');
        if (!equals) continue;
        map[trimBlanks(buffer, equals)] = trimBlanks(equals + 1, equals + 1 + std::strlen(equals + 1));
    }
    return is;
}

std::ostream& operator<<(std::ostream& os, const propType& map) {
    for (const auto& [key, value] : map) os << key << " = " << value << std::endl;
    return os;
}

std::string maskedValue(const std::string& value) { return value.empty() ? std::string() : "********"; }

std::ostream& operator<<(std::ostream& os, const CKesuDConfig& config) {
    for (const auto& [key, value] : config.m_values)
        os << key << " = " << (icmp(key, "ServerPrivateKeyPassphrase") ? maskedValue(value) : value) << std::endl;
    return os;
}

std::ostream& operator<<(std::ostream& os, MaskedListing listing) {
    for (const auto& [key, value] : listing.map) os << key << " = " << maskedValue(value) << std::endl;
    return os;
}
