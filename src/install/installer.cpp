// The installer base: its maps seeded from the property table, where it was
// started from, and the choice of installer for this host.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/helpers.h"
#include "config/propnames.h"
#include "install/install.h"
#include "install/registration.h"
#include "install/term.h"
#include "util/files.h"

CServiceInstall::CServiceInstall(int, const char** argv, InitScriptFlavour flavour, ServiceRunner runService)
    : m_flavour(flavour), m_runService(std::move(runService)) {
    findMySelf(argv && argv[0] ? argv[0] : "");
    for (const propDescription& row : propNames) m_values.emplace(row.propName, row.propDefault);
    m_lsbCompatible = doesDirectoryExist("/lib/lsb");
}

CServiceInstall::~CServiceInstall() = default;

const std::string& CServiceInstall::serviceName() const {
    static const std::string none;
    const auto it = m_values.find("ServiceName");
    return it == m_values.end() ? none : it->second;
}

void CServiceInstall::tell(const Findings& findings) {
    say(findings);
    for (const Finding& finding : findings) m_told.push_back(finding.lines);
}

bool CServiceInstall::moveToInstalledService() {
    const std::string& name = serviceName();
    const std::optional<std::string> directory = registeredDirectory(name);
    if (!directory) return true;
    if (::chdir(directory->c_str()) != 0) {
        const int err = errno;
        sayLine("Error - service " + name + " is installed in " + *directory + ", which can't be entered: " +
                std::strerror(err));
        return false;
    }
    m_curDir = *directory;
    m_curDirKnown = true;
    return true;
}

void CServiceInstall::findMySelf(const char* argv0) {
    const std::string invoked(argv0);

    size_t size = 4097;
    auto buffer = std::make_unique<char[]>(size);
    const char* cwd = nullptr;
    while (!(cwd = ::getcwd(buffer.get(), size)) && errno == ERANGE) {
        size *= 2;
        buffer = std::make_unique<char[]>(size);
    }
    if (cwd && cwd[0] == '/') {
        std::string dir(buffer.get());
        if (dir.back() != '/') dir += '/';
        m_curDir = dir;
        m_curDirKnown = true;
    } else {
        // getcwd failed (for example, the directory was removed); the action
        // cannot name files relative to it, so the caller stops.
        const int err = cwd ? ENOENT : errno;
        std::cerr << "Error - cannot find the current directory (" << std::strerror(err) << ")" << std::endl;
        m_curDir.clear();
        m_curDirKnown = false;
    }

    const size_t slash = invoked.rfind('/');
    m_progName = slash == std::string::npos ? invoked : invoked.substr(slash + 1);

    const std::string executable = findExecutable(m_progName, invoked);
    char resolved[PATH_MAX + 1];
    if (!executable.empty() && ::realpath(executable.c_str(), resolved)) {
        std::string dir(resolved);
        dir.erase(dir.rfind('/') + 1);
        m_progPath = dir;
        return;
    }

    // Fall back on the directory part of argv[0], made absolute where we can.
    std::string dir = slash == std::string::npos ? std::string() : invoked.substr(0, slash + 1);
    if (dir.empty() || dir.front() != '/') dir = m_curDir + dir;
    if (dir.empty()) dir = "./";
    m_progPath = dir;
    std::cerr << "Warning - cannot locate the executable of " << m_progName << ", assuming it is in " << m_progPath
              << std::endl;
}

std::unique_ptr<CServiceInstall> CServiceInstall::getInstaller(int argc, const char** argv, ServiceRunner runService) {
    InitScriptFlavour flavour = InitScriptFlavour::LSB;
    if (doesFileExist("/etc/redhat-release")) {
        flavour = InitScriptFlavour::Redhat;
    } else if (!doesDirectoryExist("/lib/lsb")) {
        std::cerr << "Warning - cannot determine system type, assuming an LSB compatible host" << std::endl;
        std::cerr << "          kesudsvc will still work on this system, but you may have to" << std::endl;
        std::cerr << "          adjust the boot-time startup scripts in /etc/init.d" << std::endl;
    }
    return std::make_unique<CServiceInstall>(argc, argv, flavour, std::move(runService));
}
