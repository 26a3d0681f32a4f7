#include "config/strict_check.h"

#include <utility>

#include "config/propnames.h"
#include "config/typed_values.h"
#include "util/service_log.h"
#include "util/text.h"

namespace {

std::string trimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// What of a line the reader looks at: the text before a NUL, a CR or a comment.
std::string_view readerPart(std::string_view line) {
    for (char stop : {'\0', '\r', '#'}) line = line.substr(0, line.find(stop));
    return line;
}

// A line shown in a message: control characters neutralised, at most 60 characters.
std::string shown(const std::string& text) {
    std::string line = oneLine(text);
    if (line.size() > 60) line = line.substr(0, 57) + "...";
    return line;
}

}  // namespace

std::vector<StrayLine> strayLines(std::string_view text) {
    std::vector<StrayLine> stray;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string part = trimBlanks(readerPart(line));
        if (part.empty() || part.find('=') != std::string::npos) continue;
        stray.push_back({number, part, part.size() >= 2 && part.front() == '[' && part.back() == ']'});
    }
    return stray;
}

Findings strayLineFindings(std::string_view text, const std::string& fileName, StrayFile file) {
    constexpr std::string_view kPassphraseKey = "ServerPrivateKeyPassphrase";
    Findings findings;
    for (const StrayLine& line : strayLines(text)) {
        const std::string where = oneLine(fileName) + " line " + std::to_string(line.number);
        const char* hidden = nullptr;
        if (file == StrayFile::Environment)
            hidden = "environment values are often secrets";
        else if (icmp(line.text, kPassphraseKey, kPassphraseKey.size()))
            hidden = "it names the key's passphrase";
        std::string said;
        if (hidden)
            said = where + " sets nothing (it has no '='), and is ignored; " + hidden + ", so its text is not shown";
        else if (line.sectionHeader)
            said = where + ": '" + shown(line.text) +
                   "' is a section header; the file has no sections, and the line is ignored";
        else
            said = where + ": '" + shown(line.text) + "' sets nothing (it has no '='), and is ignored";
        findings.push_back(Finding::warning({}, said));
    }
    return asRemarks(std::move(findings));
}

const std::vector<const char*>& booleanProperties() {
    static const std::vector<const char*> properties = {
        "ServiceDisable",     "ServiceDisableKesuKeys", "ServiceDisableFMS", "ServiceDisableODBC",
        "ServiceEnableCmds",  "ServiceEnableHTTPdebug", "Syslog",            "TCPEnableKeepAlive",
        "TCPNoDelay",         "ServiceDisableLogins",   "*DontForkEngine",   "ImpersonateGID",
        "ImpersonateUID",     "*Daemonize",
    };
    return properties;
}

Findings unreadBooleanFindings(const propType& values) {
    Findings findings;
    for (const char* key : booleanProperties()) {
        const auto it = values.find(key);
        if (it == values.end() || parseBool(it->second)) continue;
        findings.push_back(Finding::warning(key, std::string(key) + " (" + oneLine(it->second) +
                                                     ") is neither true nor false; the service takes its default, " +
                                                     (booleanValue(key, it->second) ? "true" : "false")));
    }
    return asRemarks(std::move(findings));
}

Findings ineffectiveSettingFindings(const propType& values) {
    const struct {
        const char* key;
        bool granted;  // what it asks for is had by the setting that does it
        const char* instead;
    } ineffective[] = {
        {"RequireSSL", parseSSLMode(valueOf(values, "SSLMode")) == SSLMode::Required,
         "logins without TLS are refused only with SSLMode = Required"},
        {"RequireSSLClientCertificates", !valueOf(values, "TrustedCAFile").empty(),
         "client certificates are demanded and verified only when TrustedCAFile names the authorities that issue "
         "them"},
    };
    Findings findings;
    for (const auto& property : ineffective) {
        const auto it = values.find(property.key);
        if (it == values.end() || property.granted) continue;
        // Whatever does not say no asks for it, in any spelling ("TRUE", "yes"): these are read by
        // nothing, so what the administrator meant is all there is to go by.
        const std::string& value = it->second;
        if (value.empty() || parseBool(value) == false || icmp(value, "no") || icmp(value, "off")) continue;
        findings.push_back(Finding::warning(property.key, std::string(property.key) + " (" + oneLine(value) +
                                                              ") has no effect: " + property.instead));
    }
    return asRemarks(std::move(findings));
}
