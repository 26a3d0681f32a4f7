#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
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
Findings readableByAll(const std::string& fileName, const char* holds) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return asRemarks({Finding::warning({}, fileName + " can be read by every user (mode " + mode + ") and holds " + holds,
                                       {"          chmod o-r " + fileName + " keeps them to the service"})});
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

// Looking up an absent keyword here adds it with an empty value; the const form below adds
// nothing.
std::string& CKesuDConfig::operator[](const std::string& keyword) { return m_values[keyword]; }

const std::string& CKesuDConfig::operator[](const std::string& keyword) const { return valueOf(m_values, keyword); }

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

Findings CKesuDConfig::loadConfig(const std::string& serviceName, const std::string& servicePath) {
    const std::string configName = serviceName + ".ini";
    errno = 0;
    std::ifstream config(configName);
    const int openErrno = errno;

    Findings findings = asRemarks({Finding::note("serviceName: " + serviceName),
                                   Finding::note("servicePath: " + servicePath),
                                   Finding::note("Looking for config file in " + configName)});
    if (!config.is_open()) {
        findings.push_back(Finding::error({}, "can't open configuration file for service " + serviceName,
                                          {std::string("        ") + std::strerror(openErrno)}));
        return findings;
    }

    const std::string environmentName = serviceName + ".env";
    append(findings, checkServiceFiles(configName, environmentName));

    // The text is read once: for the values, and for the lines that set none.
    std::ostringstream configText;
    configText << config.rdbuf();
    std::istringstream configLines(configText.str());
    propType fromFile;
    configLines >> fromFile;
    append(findings, strayLineFindings(configText.str(), configName, StrayFile::Configuration));
    append(findings, unknownKeyFindings(fromFile, configName));
    append(findings, unreadBooleanFindings(fromFile));
    for (const auto& [key, value] : fromFile) m_values[key] = value;
    append(findings, ineffectiveSettingFindings(m_values));

    for (const char* key : booleanProperties()) checkBool(key);

    std::ifstream environment(environmentName);
    if (environment.is_open()) {
        std::ostringstream environmentText;
        environmentText << environment.rdbuf();
        std::istringstream environmentLines(environmentText.str());
        environmentLines >> m_environment;
        append(findings, strayLineFindings(environmentText.str(), environmentName, StrayFile::Environment));
    }

    if (!m_values["ServerPrivateKeyPassphrase"].empty())
        append(findings, readableByAll(configName, "the key's passphrase"));
    if (anyValue(m_environment))
        append(findings, readableByAll(serviceName + ".env", "the engines' environment (passwords and keys, often)"));

    append(findings, verifyConfig(m_values));
    return findings;
}
