#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "config/propnames.h"
#include "config/verify.h"
#include "util/text.h"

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

bool CKesuDConfig::isSSLRequired() const { return icmp((*this)["SSLMode"], "required"); }

bool CKesuDConfig::isSSLDisabled() const { return icmp((*this)["SSLMode"], "disabled"); }

void CKesuDConfig::checkBool(const char* propName) {
    std::string& value = m_values[propName];
    if (value == "true" || value == "false") return;
    static const char* const truths[] = {"t", "T", "y", "Y", "1"};
    static const char* const lies[] = {"f", "F", "n", "N", "0"};
    for (const char* t : truths)
        if (value == t) {
            value = "true";
            return;
        }
    for (const char* f : lies)
        if (value == f) {
            value = "false";
            return;
        }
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

    config >> m_values;

    for (const char* name : {"ServiceDisable", "ServiceDisableKesuKeys", "ServiceDisableFMS", "ServiceDisableODBC",
                             "ServiceEnableCmds", "ServiceEnableHTTPdebug", "TCPEnableKeepAlive", "TCPNoDelay"})
        checkBool(name);

    std::ifstream environment(serviceName + ".env");
    if (environment.is_open()) environment >> m_environment;

    return verifyConfig(m_values, servicePath);
}
