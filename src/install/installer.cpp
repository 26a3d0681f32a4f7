// The installer: its values seeded from the property table, the directory it
// acts in, and the init-script flavour of this host.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/helpers.h"
#include "config/propnames.h"
#include "config/settings.h"
#include "install/install.h"
#include "install/registration.h"
#include "install/term.h"
#include "util/files.h"

CServiceInstall::CServiceInstall(int, const char** argv, InitScriptFlavour flavour, ServiceRunner runService)
    : m_flavour(flavour), m_runService(std::move(runService)) {
    m_place = findProgramPlace(argv && argv[0] ? argv[0] : "");
    for (const propDescription& row : propNames) m_values.emplace(row.propName, row.propDefault);
    m_lsbCompatible = doesDirectoryExist("/lib/lsb");
}

CServiceInstall::~CServiceInstall() = default;

std::string CServiceInstall::serviceName() const { return installerValuesFrom(m_values).serviceName; }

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
    m_place.directory = *directory;
    m_place.directoryKnown = true;
    return true;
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
