#include "install/file_values.h"

#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/propnames.h"
#include "install/install.h"
#include "install/term.h"
#include "util/service_log.h"

namespace {

bool isHidden(const std::string& key) { return !key.empty() && key[0] == '*'; }

propType readText(const std::string& text) {
    std::istringstream in(text);
    propType read;
    in >> read;
    return read;
}

// Says why `text` of `what` can't go into `file`, if it can't. The value itself is
// not shown: it may be a secret, or hold the very line break that is refused.
bool fits(std::string_view text, FileField field, const std::string& what, const char* file) {
    const char* reason = unwritableReason(text, field);
    if (!reason) return true;
    sayLine("Error - " + what + " can't be written to the " + file + " file: it " + reason);
    return false;
}

void differs(const std::string& key, const char* file) {
    sayLine("Error - " + oneLine(key) + " would read back from the " + file +
            " file as something else than it is; nothing is written");
}

}  // namespace

bool configReadsBack(const std::string& text, const propType& values) {
    propType seen;
    for (const propDescription& row : propNames) seen.emplace(row.propName, row.propDefault);
    const propType read = readText(text);
    for (const auto& [key, value] : read) seen[key] = value;

    std::set<std::string, ci_less> wrong;
    for (const auto& [key, value] : values) {
        if (isHidden(key)) continue;
        if (valueOf(seen, key) != value) wrong.insert(key);
    }
    for (const auto& [key, value] : read)
        if (isHidden(key) || values.find(key) == values.end()) wrong.insert(key);
    for (const std::string& key : wrong) differs(key, "configuration");
    return wrong.empty();
}

bool environmentReadsBack(const std::string& text, const propType& environment) {
    const propType read = readText(text);
    std::set<std::string, ci_less> wrong;
    for (const auto& [name, value] : environment) {
        const auto it = read.find(name);
        if (it == read.end() || it->first != name || it->second != value) wrong.insert(name);
    }
    for (const auto& [name, value] : read)
        if (environment.find(name) == environment.end()) wrong.insert(name);
    for (const std::string& name : wrong) differs(name, "environment");
    return wrong.empty();
}

bool CServiceInstall::checkFileValues() const {
    bool fit = true;
    for (const auto& [key, value] : m_values) {
        if (isHidden(key)) continue;  // never written
        fit &= fits(key, FileField::Key, "the property name '" + oneLine(key) + "'", "configuration");
        fit &= fits(value, FileField::Value, "the value of " + oneLine(key), "configuration");
    }
    for (const auto& [name, value] : m_environment) {
        fit &= fits(name, FileField::Key, "the environment variable name '" + oneLine(name) + "'", "environment");
        fit &= fits(value, FileField::Value, "the value of environment variable " + oneLine(name), "environment");
    }
    return fit;
}

bool CServiceInstall::checkCommandLineValues(int argc, const char** argv) {
    return parseCommandLine(m_values, m_environment, argc, argv) && checkFileValues();
}
