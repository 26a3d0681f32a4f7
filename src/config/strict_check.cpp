#include "config/strict_check.h"

#include <iostream>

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

const propDescription* tableRow(std::string_view key) {
    for (const propDescription& row : propNames)
        if (icmp(std::string(key), row.propName)) return &row;
    return nullptr;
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

void warnStrayLines(std::string_view text, const std::string& fileName, StrayFile file) {
    constexpr std::string_view kPassphraseKey = "ServerPrivateKeyPassphrase";
    for (const StrayLine& line : strayLines(text)) {
        const std::string where = "Warning - " + oneLine(fileName) + " line " + std::to_string(line.number);
        const char* hidden = nullptr;
        if (file == StrayFile::Environment)
            hidden = "environment values are often secrets";
        else if (icmp(line.text, std::string(kPassphraseKey), kPassphraseKey.size()))
            hidden = "it names the key's passphrase";
        if (hidden)
            std::cerr << where << " sets nothing (it has no '='), and is ignored; " << hidden
                      << ", so its text is not shown" << std::endl;
        else if (line.sectionHeader)
            std::cerr << where << ": '" << shown(line.text)
                      << "' is a section header; the file has no sections, and the line is ignored" << std::endl;
        else
            std::cerr << where << ": '" << shown(line.text) << "' sets nothing (it has no '='), and is ignored"
                      << std::endl;
    }
}

const std::vector<BooleanProperty>& booleanProperties() {
    static const std::vector<BooleanProperty> properties = {
        {"ServiceDisable", BooleanReading::Settled},
        {"ServiceDisableKesuKeys", BooleanReading::Settled},
        {"ServiceDisableFMS", BooleanReading::Settled},
        {"ServiceDisableODBC", BooleanReading::Settled},
        {"ServiceEnableCmds", BooleanReading::Settled},
        {"ServiceEnableHTTPdebug", BooleanReading::Settled},
        {"Syslog", BooleanReading::Settled},
        {"TCPEnableKeepAlive", BooleanReading::Settled},
        {"TCPNoDelay", BooleanReading::Settled},
        {"ServiceDisableLogins", BooleanReading::TrueOnly},
        {"*DontForkEngine", BooleanReading::TrueOnly},
        {"ImpersonateGID", BooleanReading::FalseOnly},
        {"ImpersonateUID", BooleanReading::FalseOnly},
        {"*Daemonize", BooleanReading::FalseOnly},
    };
    return properties;
}

BooleanOutcome booleanOutcome(const BooleanProperty& property, std::string_view value, std::string_view defaultValue) {
    const std::string text(value);
    switch (property.reading) {
        case BooleanReading::Settled:
            if (const auto setting = parseBool(value)) return {*setting ? "true" : "false", true};
            return {std::string(defaultValue), false};
        case BooleanReading::TrueOnly:
            return {icmp(text, "true") ? "true" : "false", icmp(text, "true") || icmp(text, "false")};
        case BooleanReading::FalseOnly:
            return {icmp(text, "false") ? "false" : "true", icmp(text, "true") || icmp(text, "false")};
    }
    return {};
}

void warnUnreadBooleans(const propType& values) {
    for (const BooleanProperty& property : booleanProperties()) {
        const auto it = values.find(property.key);
        if (it == values.end()) continue;
        const propDescription* row = tableRow(property.key);
        const std::string defaultValue = row != nullptr ? row->propDefault : "false";
        const BooleanOutcome outcome = booleanOutcome(property, it->second, defaultValue);
        if (outcome.asWritten) continue;
        std::cerr << "Warning - " << property.key << " (" << oneLine(it->second) << ") is neither true nor false; "
                  << (property.reading == BooleanReading::Settled ? "the service takes its default, "
                                                                   : "the service takes it as ")
                  << outcome.applies << std::endl;
    }
}

void warnIneffectiveSettings(const propType& values) {
    const auto valueOf = [&](const char* key) {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    const struct {
        const char* key;
        bool granted;  // what it asks for is had by the setting that does it
        const char* instead;
    } ineffective[] = {
        {"RequireSSL", parseSSLMode(valueOf("SSLMode")) == SSLMode::Required,
         "logins without TLS are refused only with SSLMode = Required"},
        {"RequireSSLClientCertificates", !valueOf("TrustedCAFile").empty(),
         "client certificates are demanded and verified only when TrustedCAFile names the authorities that issue "
         "them"},
    };
    for (const auto& property : ineffective) {
        const auto it = values.find(property.key);
        if (it == values.end() || property.granted) continue;
        // Whatever does not say no asks for it, in any spelling ("TRUE", "yes").
        const std::string& value = it->second;
        if (value.empty() || parseBool(value) == false || icmp(value, "false") || icmp(value, "no") ||
            icmp(value, "off"))
            continue;
        std::cerr << "Warning - " << property.key << " (" << oneLine(value) << ") has no effect: "
                  << property.instead << std::endl;
    }
}
