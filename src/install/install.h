// The installer: one object per command-line action on a service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/findings.h"
#include "config/proptype.h"
#include "install/init_script_text.h"
#include "install/program_place.h"

// Runs a service in this process until it ends and returns the exit status; the
// program hands it to the installer, which starts services but does not run them.
using ServiceRunner = std::function<int(const char* servicePath)>;

bool parseCommandLine(propType& values, propType& environment, int argc, const char** argv);

class CServiceInstall {
public:
    // The installer for this host: its init scripts in Red Hat's flavour where
    // /etc/redhat-release exists, else in the LSB's; `runService` is what its
    // start action runs.
    static std::unique_ptr<CServiceInstall> getInstaller(int argc, const char** argv, ServiceRunner runService = {});

    // Seeded from the property table; finds the current directory and this
    // program (saying so on standard error when it cannot).
    CServiceInstall(int argc, const char** argv, InitScriptFlavour flavour = InitScriptFlavour::LSB,
                    ServiceRunner runService = {});
    ~CServiceInstall();
    CServiceInstall(const CServiceInstall&) = delete;
    CServiceInstall& operator=(const CServiceInstall&) = delete;

    // Each true when the action did all it had to, false after saying what failed.
    bool Install(int argc, const char** argv);
    bool Modify(int argc, const char** argv);
    bool Remove(int argc, const char** argv);
    // Runs the service in this process; returns the exit status.
    int startService(const char* servicePath);
    // True when the service is not running afterwards (it was stopped, or was not running).
    bool stopService(const char* servicePath, bool displayError);

    // False when the current directory could not be determined (said already):
    // no action can name the service's files then.
    bool knowsCurrentDirectory() const { return m_place.directoryKnown; }
    // The command line applied to this installer's values, and checkFileValues.
    bool checkCommandLineValues(int argc, const char** argv);

    // What the files are made of: the properties and the engine environment.
    propType& values() { return m_values; }
    propType& environment() { return m_environment; }
    // The texts of the two files, as the writers write them.
    std::string configText() const;
    std::string environmentText() const;
    // Each writes its file only when its text reads back to the values it was made from.
    bool writeConfig();
    bool writeEnvironment();
    // True when every property and environment variable can be written to the
    // files and read back as it stands; otherwise an "Error - " line for each
    // that can't (the file grammar has no escapes).
    bool checkFileValues() const;
    // The service's init script, "/etc/init.d/NAME".
    std::string getScriptName() const;
    // Removes the service's two files from its directory; either may be missing.
    void deleteConfigFiles();

    // Where the installer found itself and the directory it works in.
    const ProgramPlace& place() const { return m_place; }

private:
    std::string serviceName() const;
    std::string getIniName() const;
    std::string getEnvName() const;
    bool writeInitScript();
    void deleteInitScript();
    // Registers the service with the host's init tools and restarts it; true
    // when every tool succeeded and the service runs afterwards.
    bool registerService();
    // Says `findings` and keeps their lines, which the service's own start,
    // checking the same files, need not repeat.
    void tell(const Findings& findings);

    // Settings a new service gets and an installed one keeps as it has them:
    // offered before the command line is read, settled after it; the
    // directories they name are made once the configuration passed its check.
    void offerNewServiceDefaults();
    void settleNewServiceDefaults();
    void makeNewServiceDirectories();
    // An installed service is acted on where it lives: the directory its init
    // script names becomes the current one (and the installer's). False, after
    // an Error, when that directory cannot be entered.
    bool moveToInstalledService();
    // True unless the service's name is installed in another directory (after an Error then).
    bool checkNotInstalledElsewhere();

    propType m_values;
    propType m_environment;
    InitScriptFlavour m_flavour;
    ServiceRunner m_runService;
    ProgramPlace m_place;
    bool m_lsbCompatible = false;
    bool m_installedValues = false;  // m_values were read from an installed service (modify)
    std::vector<std::vector<std::string>> m_told;  // the lines of the findings said so far
};
