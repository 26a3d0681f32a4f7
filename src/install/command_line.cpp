// The installer's command line: -name=value settings and trailing NAME=value
// environment assignments.
#include <set>
#include <string>

#include "config/known_names.h"
#include "config/propnames.h"
#include "install/install.h"
#include "install/term.h"
#include "util/service_log.h"
#include "util/text.h"

namespace {

// The property a short command-line name stands for, or null.
const char* propertyForShortName(const std::string& name) {
    for (const propDescription& row : propNames) {
        if (row.propCommandLineName == nullptr) continue;
        if (icmp(name, row.propCommandLineName)) return row.propName;
    }
    return nullptr;
}

// Said once per process, however many passes an action makes over its command line.
void warnUnknownOption(const std::string& name) {
    static std::set<std::string> warned;
    // insert reports false for a name already in the set, which ends the repeat silently.
    if (!warned.insert(name).second) return;
    sayLine("Warning - unknown option '-" + oneLine(name) + "' is ignored; did you mean -" + nearestOption(name) + "?");
}

// Short names are tried first and may add a property to `values`. A full property name is accepted
// only if `values` already holds it, so a mistyped one gets a warning and never creates an entry.
void applySetting(propType& values, const std::string& arg) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return;  // an action word such as -install
    // The first '=' splits the argument, so a value may contain more of them. "-db=sales" has eq
    // 3, which gives the name "db" and the value "sales".
    std::string name = arg.substr(1, eq - 1);
    std::string value = arg.substr(eq + 1);
    if (const char* property = propertyForShortName(name)) {
        values[property] = value;
        return;
    }
    auto it = values.find(name);
    if (it != values.end()) {
        it->second = value;
        return;
    }
    warnUnknownOption(name);
}

// A trailing NAME=value named like a property or a short option is a setting
// whose dash was forgotten: taken as it stands, it would leave the setting at its
// default and hand every engine a variable nobody meant.
bool looksLikeSetting(const std::string& name) {
    if (propertyForShortName(name) != nullptr) return true;
    for (const propDescription& row : propNames)
        if (icmp(name, row.propName)) return true;
    return false;
}

// An empty value removes the variable: "LANG=" erases LANG, while "LANG=C" sets or replaces it.
void applyEnvironment(propType& environment, const std::string& arg, size_t eq) {
    std::string name = arg.substr(0, eq);
    std::string value = arg.substr(eq + 1);
    if (value.empty())
        environment.erase(name);
    else
        environment[name] = value;
}

}  // namespace

bool parseCommandLine(propType& values, propType& environment, int argc, const char** argv) {
    bool usable = true;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        std::string arg(argv[i]);
        if (!arg.empty() && arg[0] == '-') {
            applySetting(values, arg);
        } else if (!arg.empty() && arg[0] == '/') {
            continue;
        } else if (size_t eq = arg.find('='); eq != std::string::npos) {
            if (looksLikeSetting(arg.substr(0, eq))) {
                sayLine("Error - '" + oneLine(arg) + "' is named like a setting: to set it, write -" + oneLine(arg));
                sayLine("        (a variable for the engines may not be named like a setting)");
                usable = false;
                continue;
            }
            applyEnvironment(environment, arg, eq);
        } else {
            sayLine("Warning - I don't know what to do with '" + arg + "'");
            sayLine("          I'll just ignore it for now");
            usable = false;
        }
    }
    return usable;
}
