// Installer classes: one object per command-line action on a service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/proptype.h"

// Runs a service in this process until it ends and returns the exit status; the
// program hands it to the installer, which starts services but does not run them.
using ServiceRunner = std::function<int(const char* servicePath)>;

bool parseCommandLine(propType& values, propType& environment, int argc, const char** argv);

class CServiceInstall {
public:
    CServiceInstall(int argc, const char** argv);
    // Runs the service in this process; returns the exit status.
    virtual int startService(const char* servicePath) = 0;
    // True when the service is not running afterwards (it was stopped, or was not running).
    virtual bool stopService(const char* servicePath, bool displayError) = 0;
    virtual ~CServiceInstall();
    virtual bool writeInitScript(const char* argv0) = 0;
    virtual void deleteInitScript() = 0;
    // Registers the service with the host's init tools and restarts it; true
    // when every tool succeeded and the service runs afterwards.
    virtual bool registerService() = 0;

    // Creates the installer for this host, owned by the caller; `runService` is
    // what its start action runs.
    static std::unique_ptr<CServiceInstall> getInstaller(int argc, const char** argv, ServiceRunner runService = {});
    void findMySelf(const char* argv0);

    // Each true when the action did all it had to, false after saying what failed.
    bool Install(int argc, const char** argv);
    bool Modify(int argc, const char** argv);
    bool Remove(int argc, const char** argv);
    // Each writes its file only when its text reads back to the values it was made from.
    bool writeConfig();
    bool writeEnvironment();
    // The texts of the two files, as the writers write them.
    std::string configText();
    std::string environmentText() const;
    // True when every property and environment variable can be written to the
    // files and read back as it stands; otherwise an "Error - " line for each
    // that can't (the file grammar has no escapes).
    bool checkFileValues() const;
    // The same for the command line alone, applied to this installer's maps.
    bool checkCommandLineValues(int argc, const char** argv);
    std::string getScriptName();
    std::string getIniName();
    std::string getEnvName();
    void deleteConfigFiles();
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
    propType m_desc;
    propType m_defaults;
    propType m_environment;
    std::unique_ptr<char[]> m_curDir;  // always ends in "/"; empty when undeterminable
    std::string m_progName;
    std::string m_progPath;  // absolute, links resolved, ends in "/"
    bool m_lsbCompatible = false;
    bool m_curDirKnown = true;
    bool m_installedValues = false;  // m_values were read from an installed service (modify)
    ServiceRunner m_runService;
};

class LinuxInstall : public CServiceInstall {
public:
    using CServiceInstall::CServiceInstall;
    int startService(const char* servicePath) override;
    bool stopService(const char* servicePath, bool displayError) override;
    bool registerService() override;
    ~LinuxInstall() override;
};

class LSBInstall : public LinuxInstall {
public:
    using LinuxInstall::LinuxInstall;
    bool writeInitScript(const char* argv0) override;
    void deleteInitScript() override;
    ~LSBInstall() override;
};

class RedhatInstall : public LinuxInstall {
public:
    using LinuxInstall::LinuxInstall;
    bool writeInitScript(const char* argv0) override;
    void deleteInitScript() override;
    ~RedhatInstall() override;
};
