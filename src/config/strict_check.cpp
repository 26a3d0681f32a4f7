#include "config/strict_check.h"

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

Findings strayLineFindings(std::string_view text, const std::string& fileName) {
    Findings findings;
    for (const StrayLine& line : strayLines(text)) {
        const std::string where = oneLine(fileName) + " line " + std::to_string(line.number) + ": '" + shown(line.text) + "' ";
        findings.push_back(Finding::warning({}, where + (line.sectionHeader
                                                             ? "is a section header; the file has no sections, and the line is ignored"
                                                             : "sets nothing (it has no '='), and is ignored")));
        findings.back().remark = true;
    }
    return findings;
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
        findings.back().remark = true;
    }
    return findings;
}
