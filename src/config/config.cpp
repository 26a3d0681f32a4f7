#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/engine_checks.h"
#include "config/known_names.h"
#include "config/propnames.h"
#include "config/strict_check.h"
#include "config/typed_values.h"
#include "config/verify.h"
#include "util/text.h"

namespace {

// A file of secrets that every local user may read, as the environment files
// of earlier installers were: said, not changed (its mode is the administrator's).
void warnReadableByAll(const std::string& fileName, const char* holds) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::cerr << "Warning - " << fileName << " can be read by every user (mode " << mode << ") and holds " << holds
              << std::endl;
    std::cerr << "          chmod o-r " << fileName << " keeps them to the service" << std::endl;
}

bool anyValue(const propType& map) {
    for (const auto& [key, value] : map)
        if (!value.empty()) return true;
    return false;
}

}  // namespace

CKesuDConfig::CKesuDConfig() {
    for (const propDescription& row : propNames) {
        m_values.emplace(row.propName, row.propDefault);
        m_defaults.emplace(row.propName, row.propDefault);
    }
}

CKesuDConfig::~CKesuDConfig() = default;

std::string& CKesuDConfig::operator[](const std::string& keyword) { return m_values[keyword]; }

const std::string& CKesuDConfig::operator[](const std::string& keyword) const {
    static const std::string absent;
    const auto it = m_values.find(keyword);
    return it == m_values.end() ? absent : it->second;
}

// The check refuses a mode of another form; should one reach a login anyway, it requires TLS.
bool CKesuDConfig::isSSLRequired() const {
    const auto mode = parseSSLMode((*this)["SSLMode"]);
    return !mode || *mode == SSLMode::Required;
}

bool CKesuDConfig::isSSLDisabled() const { return parseSSLMode((*this)["SSLMode"]) == SSLMode::Disabled; }

void CKesuDConfig::checkBool(const char* propName) {
    std::string& value = m_values[propName];
    if (const auto setting = parseBool(value))
        value = *setting ? "true" : "false";
    else
        value = m_defaults[propName];
}

bool CKesuDConfig::loadConfig(const std::string& serviceName, const std::string& servicePath,
                              bool suppressWarnings) {
    const std::string configName = serviceName + ".ini";
    errno = 0;
    std::ifstream config(configName);
    const int openErrno = errno;

    if (!suppressWarnings) {
        std::cerr << "serviceName: " << serviceName << std::endl;
        std::cerr << "servicePath: " << servicePath << std::endl;
        std::cerr << "Looking for config file in " << configName << std::endl;
    }
    if (!config.is_open()) {
        std::cerr << "Error - can't open configuration file for service " << serviceName << std::endl;
        std::cerr << "        " << std::strerror(openErrno) << std::endl;
        return false;
    }

    const std::string environmentName = serviceName + ".env";
    const bool filesSafe = checkServiceFiles(configName, environmentName);

    // The text is read once: for the values, and for the lines that set none.
    std::ostringstream configText;
    configText << config.rdbuf();
    std::istringstream configLines(configText.str());
    propType fromFile;
    configLines >> fromFile;
    if (!suppressWarnings) {
        warnStrayLines(configText.str(), configName, StrayFile::Configuration);
        warnUnknownKeys(fromFile, configName);
        warnUnreadBooleans(fromFile);
    }
    for (const auto& [key, value] : fromFile) m_values[key] = value;
    if (!suppressWarnings) warnIneffectiveSettings(m_values);

    for (const BooleanProperty& property : booleanProperties())
        if (property.reading == BooleanReading::Settled) checkBool(property.key);

    std::ifstream environment(environmentName);
    if (environment.is_open()) {
        std::ostringstream environmentText;
        environmentText << environment.rdbuf();
        std::istringstream environmentLines(environmentText.str());
        environmentLines >> m_environment;
        if (!suppressWarnings) warnStrayLines(environmentText.str(), environmentName, StrayFile::Environment);
    }

    if (!suppressWarnings) {
        if (!m_values["ServerPrivateKeyPassphrase"].empty()) warnReadableByAll(configName, "the key's passphrase");
        if (anyValue(m_environment))
            warnReadableByAll(serviceName + ".env", "the engines' environment (passwords and keys, often)");
    }

    return verifyConfig(m_values, servicePath) && filesSafe;
}
