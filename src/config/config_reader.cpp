// The line grammar shared by the configuration and environment files, and the listings.
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/helpers.h"
#include "util/text.h"

namespace {

std::string trimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::istream& operator>>(std::istream& is, propType& map) {
    // Lines of any length: a line that ended the reading would silently leave
    // every later key (an identity setting among them) at its default.
    for (std::string line; std::getline(is, line);) {
        // A NUL byte ends the text of its line as the line end does; so does the
        // CR of a CR LF line end, and a comment.
        for (char stop : {'\0', '\r', '#'})
            if (const size_t at = line.find(stop); at != std::string::npos) line.resize(at);
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string_view text(line);
        map[trimBlanks(text.substr(0, equals))] = trimBlanks(text.substr(equals + 1));
    }
    return is;
}

const char* unwritableReason(std::string_view text, FileField field) {
    for (unsigned char c : text)
        if (isControl(c)) return "holds a line break or another control character";
    if (text.find('#') != std::string_view::npos) return "holds '#', which would start a comment";
    if (field == FileField::Key && text.find('=') != std::string_view::npos)
        return "holds '=', which would end the name";
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return "begins or ends with a blank, which would be dropped";
    return nullptr;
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

namespace {

constexpr std::string_view kPasswordFileMethod = "HT-User";

std::string publicValue(const std::string& key, const std::string& value) {
    if (icmp(key, "ServerPrivateKeyPassphrase") || icmp(key, "ServerPrivateKeyFile")) return maskedValue(value);
    if (icmp(key, "AuthenticationMethod") && value.size() > kPasswordFileMethod.size() &&
        icmp(value, kPasswordFileMethod, kPasswordFileMethod.size()))
        return value.substr(0, kPasswordFileMethod.size()) + "(" + maskedValue(value) + ")";
    return value;
}

}  // namespace

ListingRows publicValues(const CKesuDConfig& config) {
    ListingRows rows;
    for (const auto& [key, value] : config.m_values)
        if (key.empty() || key.front() != '*') rows.emplace_back(key, publicValue(key, value));
    return rows;
}

ListingRows publicEnvironment(const CKesuDConfig& config) {
    ListingRows rows;
    for (const auto& [key, value] : config.m_environment)
        if (key.empty() || key.front() != '*') rows.emplace_back(key, maskedValue(value));
    return rows;
}

std::ostream& operator<<(std::ostream& os, MaskedListing listing) {
    for (const auto& [key, value] : listing.map) os << key << " = " << maskedValue(value) << std::endl;
    return os;
}
