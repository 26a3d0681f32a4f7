// The service's configuration and environment files, and the names of its files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/helpers.h"
#include "config/propnames.h"
#include "install/file_values.h"
#include "install/install.h"
#include "install/term.h"
#include "util/safe_file.h"

namespace {

const char* const configHeader[] = {
    "# Kesu connection manager configuration file",
    "#",
    "#   You can change this file by hand, or",
    "#   use the ukesud program for better results",
    "#",
    "#   blank lines are ignored",
    "#",
    "#   anything following a '#' is treated as a comment",
    "#",
    "#   case is not important on the left-hand side",
    "#   properties whose descriptions end in a '?' are",
    "#   boolean and should be set to true or false",
    "# --------------------------------------------------",
};

const char* const environmentHeader[] = {
    "# Kesu connection manager environment variables",
    "#",
    "#   The entries in this file will become",
    "#   environment variables in the engines",
    "#   spawned by this service",
    "#",
    "#   blank lines are ignored",
    "#",
    "#   anything following a '#' is treated as a comment",
    "#",
    "#   letter case IS important in this file",
    "# --------------------------------------------------",
};

// Left-aligned in a field of `width`; longer text is kept whole.
std::string padded(const std::string& text, size_t width) {
    std::string out = text;
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

// A file's fixed comment lines and the empty line after them.
template <size_t N>
std::string headerText(const char* const (&lines)[N]) {
    std::string text;
    for (const char* line : lines) text.append(line).append(1, '\n');
    return text + '\n';
}

// Writes one of the service's files in the current directory, a new file in
// place of the old one, and tells the person at the terminal how that went.
// Owner only: the configuration can hold the private key's passphrase, the
// environment the engines' secrets (database passwords, keys). Never in place:
// whoever opened the old file (readable by all, as earlier versions left it)
// would read the new secrets through it.
bool writeServiceFile(const std::string& what, const std::string& written, const std::string& fileName,
                      const std::string& content) {
    if (!replaceFileWhole(fileName, content, 0600)) {
        sayLine("Error - can't write " + what + " file, ");
        sayLine("        please check permissions for " + fileName);
        return false;
    }
    sayLine(written + fileName);
    return true;
}

}  // namespace

std::string CServiceInstall::getScriptName() const { return "/etc/init.d/" + serviceName(); }

std::string CServiceInstall::getIniName() const { return serviceName() + ".ini"; }

std::string CServiceInstall::getEnvName() const { return serviceName() + ".env"; }

std::string CServiceInstall::configText() const {
    std::ostringstream text;
    text << headerText(configHeader);
    for (const auto& [name, value] : m_values) {
        if (!name.empty() && name[0] == '*') continue;
        const propDescription* row = propertyRow(name);
        if (value == (row != nullptr ? row->propDefault : ""))
            text << "# " << padded(name, 26);
        else
            text << padded(name, 28);
        text << " = " << padded(value, 20) << '#' << (row != nullptr ? row->propDesc : "") << '\n';
    }
    return text.str();
}

std::string CServiceInstall::environmentText() const {
    std::ostringstream text;
    text << headerText(environmentHeader) << m_environment;
    return text.str();
}

bool CServiceInstall::writeConfig() {
    const std::string text = configText();
    if (!configReadsBack(text, m_values)) return false;
    return writeServiceFile("configuration", "Configuration written to:  ", getIniName(), text);
}

bool CServiceInstall::writeEnvironment() {
    const std::string text = environmentText();
    if (!environmentReadsBack(text, m_environment)) return false;
    return writeServiceFile("environment", "Environment written to:    ", getEnvName(), text);
}

void CServiceInstall::deleteConfigFiles() {
    std::string name, directory;
    moveToServiceDirectory(serviceName().c_str(), name, directory);
    // Either may never have been written.
    (void)::unlink(getIniName().c_str());
    (void)::unlink(getEnvName().c_str());
}
