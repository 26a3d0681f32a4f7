// Installer classes: one object per command-line action on a service.
#pragma once

#include <memory>
#include <string>

#include "config/proptype.h"

bool parseCommandLine(propType& values, propType& environment, int argc, const char** argv);

class CServiceInstall {
public:
    CServiceInstall(int argc, const char** argv);
    virtual void startService(const char* servicePath) = 0;
    virtual void stopService(const char* servicePath, bool displayError) = 0;
    virtual ~CServiceInstall();
    virtual bool writeInitScript(const char* argv0) = 0;
    virtual void deleteInitScript() = 0;
    virtual void registerService() = 0;

    // Creates the installer for this host; the caller keeps it until the process ends.
    static CServiceInstall* getInstaller(int argc, const char** argv);
    void findMySelf(const char* argv0);

    void Install(int argc, const char** argv);
    bool Modify(int argc, const char** argv);
    bool Remove(int argc, const char** argv);
    bool writeConfig();
    bool writeEnvironment();
    std::string getScriptName();
    std::string getIniName();
    std::string getEnvName();
    void deleteConfigFiles();

    propType m_values;
    propType m_desc;
    propType m_defaults;
    propType m_environment;
    propType m_synonyms;
    std::unique_ptr<char[]> m_curDir;  // always ends in "/"; empty when undeterminable
    std::string m_progName;
    std::string m_progPath;  // absolute, links resolved, ends in "/"
    bool m_lsbCompatible = false;
    bool m_curDirKnown = true;
};

class LinuxInstall : public CServiceInstall {
public:
    using CServiceInstall::CServiceInstall;
    void startService(const char* servicePath) override;
    void stopService(const char* servicePath, bool displayError) override;
    void registerService() override;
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
