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

#include "config/helpers.h"
#include "config/propnames.h"
#include "install/install.h"
#include "install/registration.h"
#include "install/term.h"
#include "util/files.h"

CServiceInstall::CServiceInstall(int, const char** argv) {
    findMySelf(argv && argv[0] ? argv[0] : "");
    for (const propDescription& row : propNames) {
        m_values.emplace(row.propName, row.propDefault);
        m_desc.emplace(row.propName, row.propDesc);
        m_defaults.emplace(row.propName, row.propDefault);
    }
    m_lsbCompatible = doesDirectoryExist("/lib/lsb");
}

CServiceInstall::~CServiceInstall() = default;
LinuxInstall::~LinuxInstall() = default;
LSBInstall::~LSBInstall() = default;
RedhatInstall::~RedhatInstall() = default;

namespace {

std::unique_ptr<char[]> copyOf(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

bool CServiceInstall::moveToInstalledService() {
    const std::string& name = m_values["ServiceName"];
    const std::optional<std::string> directory = registeredDirectory(name);
    if (!directory) return true;
    if (::chdir(directory->c_str()) != 0) {
        const int err = errno;
        sayLine("Error - service " + name + " is installed in " + *directory + ", which can't be entered: " +
                std::strerror(err));
        return false;
    }
    m_curDir = copyOf(*directory);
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
        m_curDir = copyOf(dir);
        m_curDirKnown = true;
    } else {
        // getcwd failed (for example, the directory was removed); the action
        // cannot name files relative to it, so the caller stops.
        const int err = cwd ? ENOENT : errno;
        std::cerr << "Error - cannot find the current directory (" << std::strerror(err) << ")" << std::endl;
        m_curDir = copyOf("");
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
    if (dir.empty() || dir.front() != '/') dir = std::string(m_curDir.get()) + dir;
    if (dir.empty()) dir = "./";
    m_progPath = dir;
    std::cerr << "Warning - cannot locate the executable of " << m_progName << ", assuming it is in " << m_progPath
              << std::endl;
}

std::unique_ptr<CServiceInstall> CServiceInstall::getInstaller(int argc, const char** argv, ServiceRunner runService) {
    std::unique_ptr<CServiceInstall> installer;
    if (doesFileExist("/etc/redhat-release")) {
        installer = std::make_unique<RedhatInstall>(argc, argv);
    } else {
        if (!doesDirectoryExist("/lib/lsb")) {
            std::cerr << "Warning - cannot determine system type, assuming an LSB compatible host" << std::endl;
            std::cerr << "          kesudsvc will still work on this system, but you may have to" << std::endl;
            std::cerr << "          adjust the boot-time startup scripts in /etc/init.d" << std::endl;
        }
        installer = std::make_unique<LSBInstall>(argc, argv);
    }
    installer->m_runService = std::move(runService);
    return installer;
}
