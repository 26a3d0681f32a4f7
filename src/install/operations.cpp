// The installer actions: install, modify and remove a service.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/engine_checks.h"
#include "config/helpers.h"
#include "config/known_names.h"
#include "config/settings.h"
#include "config/strict_check.h"
#include "config/verify.h"
#include "install/install.h"
#include "install/registration.h"
#include "install/service_name.h"
#include "install/term.h"
#include "net/default_cert.h"

namespace {

bool isSet(const char* variable) { return std::getenv(variable) != nullptr; }

std::string wholeText(std::istream& in) {
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// A name installed in another directory is not installed here as well: the init
// script would move to this directory and leave the service's files and settings behind.
bool CServiceInstall::checkNotInstalledElsewhere() {
    const std::string& name = serviceName();
    const std::optional<std::string> registered = registeredDirectory(name);
    const std::string& here = m_place.directory;
    struct stat there {}, current {};
    if (!registered || (::stat(registered->c_str(), &there) == 0 && ::stat(here.c_str(), &current) == 0 &&
                        there.st_dev == current.st_dev && there.st_ino == current.st_ino))
        return true;
    sayLine("Error - service " + name + " is already installed in " + *registered + ", not here (" + here + ")");
    sayLine("        to move it, remove it there first (ukesud -remove -name=" + name + "), then install it here");
    return false;
}

bool CServiceInstall::Install(int argc, const char** argv) {
    if (!isSet("ALLOW_MORTAL_INSTALLS") && ::geteuid() != 0) {
        sayLine("Error - You must have superuser privileges to install a new service");
        sayLine("        Please log in as user 'root' and try again");
        return false;
    }
    offerNewServiceDefaults();
    if (!parseCommandLine(m_values, m_environment, argc, argv)) return false;
    settleNewServiceDefaults();
    // Without a current directory (already reported) the files have no home.
    if (!m_place.directoryKnown) return false;
    // A given name is checked before it can move the working directory; a
    // name made up by the check below is checked once it exists.
    if (!serviceName().empty() && !checkServiceName(serviceName())) return false;
    // Before the check, which would otherwise judge values the files can't carry; never overridden.
    if (!checkFileValues()) return false;

    std::string name, directory;
    moveToServiceDirectory(serviceName().c_str(), name, directory);
    Findings findings = unreadBooleanFindings(m_values);
    append(findings, ineffectiveSettingFindings(m_values));
    append(findings, verifyConfig(m_values));
    // The files about to be written, and the directory that will hold them: nobody else may replace them.
    append(findings, checkServiceFiles(getIniName(), getEnvName()));
    tell(findings);
    if (hasErrors(findings) && !isSet("IGNORE_CONFIG_ERRORS")) return false;
    if (!checkServiceName(serviceName())) return false;
    if (!checkNotInstalledElsewhere()) return false;
    // These go into the init script's lines.
    if (!checkPrintable(installerValuesFrom(m_values).port, "port (-port=)")) return false;
    if (!checkPrintable(m_place.directory, "current directory")) return false;
    if (!checkPrintable(m_place.path + m_place.name, "program's path")) return false;

    makeNewServiceDirectories();
    if (!writeConfig()) return false;
    if (!writeEnvironment()) return false;
    if (!writeInitScript()) return false;
    // Services that name no certificate of their own secure links with it.
    try {
        ensureDefaultCertificatePair();
    } catch (const CertificateError& e) {
        sayLine(std::string("Warning - can't create the default certificate pair: ") + e.what());
    }
    sayLine("Configuration complete");
    sayLine("Registering service");
    if (!registerService()) {
        sayLine("Error - the service is installed, but registering or starting it failed; see the messages above");
        return false;
    }
    sayLine("Installation Complete");
    sayLine("");
    return true;
}

bool CServiceInstall::Modify(int argc, const char** argv) {
    if (!parseCommandLine(m_values, m_environment, argc, argv)) return false;
    const std::string name = serviceName();
    if (!name.empty() && (!checkServiceName(name) || !moveToInstalledService())) return false;

    const std::string iniName = getIniName();
    errno = 0;
    std::ifstream ini(iniName);
    if (!ini) {
        if (!name.empty() && errno == ENOENT) {
            sayNotInstalled(name);
            return false;
        }
        sayLine("Error - can't read configuration file, ");
        sayLine("        please check permissions for " + iniName);
        return false;
    }
    // Lines that set nothing are said aloud: the file written anew will not have them.
    const std::string iniText = wholeText(ini);
    std::istringstream iniLines(iniText);
    propType installed;
    iniLines >> installed;
    tell(strayLineFindings(iniText, iniName, StrayFile::Configuration));
    tell(unknownKeyFindings(installed, iniName));
    for (const auto& [key, value] : installed) m_values[key] = value;
    m_installedValues = true;
    // The file may name the service differently; that name finds the environment file.
    if (!serviceName().empty() && !checkServiceName(serviceName())) return false;
    std::ifstream env(getEnvName());
    if (env) {
        const std::string envText = wholeText(env);
        std::istringstream envLines(envText);
        envLines >> m_environment;
        tell(strayLineFindings(envText, getEnvName(), StrayFile::Environment));
    }

    return Install(argc, argv);
}

bool CServiceInstall::Remove(int argc, const char** argv) {
    if (!parseCommandLine(m_values, m_environment, argc, argv)) return false;
    if (!checkServiceName(serviceName())) return false;
    // A service whose directory is gone is still unregistered; its files, wherever they are, stay.
    const bool filesReachable = moveToInstalledService();
    bool stopped = false;
    try {
        sayText("Stopping service...             ");
        stopped = stopService(serviceName().c_str(), true);
        sayText("Deleting init script...         ");
        deleteInitScript();
        sayLine("done");
        sayText("Deleting configuration files... ");
        if (filesReachable) {
            deleteConfigFiles();
            sayLine("done");
        } else {
            sayLine("skipped");
        }
        sayLine("Finished");
        sayLine("");
    } catch (const std::exception& e) {
        sayLine(e.what());
        return false;
    }
    // The files are gone either way; a service that would not stop is still a failure to report.
    return stopped;
}
