// Start-up and run of a service, and how it reports problems.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "config/helpers.h"
#include "daemon/ukesud.h"
#include "net/listen_socket.h"
#include "net/tls_context.h"
#include "util/process_title.h"
#include "util/safe_file.h"
#include "util/system_log.h"

namespace {

// The slash is added only when missing: /var/log and /var/log/ with service sales both give
// /var/log/sales.log.
std::string serviceLogName(const std::string& directory, const std::string& serviceName) {
    std::string name = directory;
    if (name.empty() || name.back() != '/') name.push_back('/');
    return name + serviceName + ".log";
}

}  // namespace

bool CKesuD::Init(const char* servicePath) {
    moveToServiceDirectory(servicePath, m_serviceName, m_configPath);
    // Said on standard error: nothing else reaches whoever starts the service before its log is open.
    const Findings findings = m_configInfo.loadConfig(m_serviceName, m_configPath);
    for (const std::string& line : printedLines(findings)) std::cerr << line << std::endl;
    if (hasErrors(findings)) return false;
    m_settings = serviceSettingsFrom(m_configInfo);
    if (m_settings.syslog) systemlog::open("ukesud");

    const std::string logName = serviceLogName(m_settings.logDirectory, m_serviceName);
    if (!m_log.open(logName)) {
        const int err = errno;
        std::cerr << "Warning - can't open service log " << logName << ": " << describeOpenFailure(logName, err)
                  << std::endl;
        std::cerr << "          the service runs without it" << std::endl;
    }
    std::ostringstream listing;
    listing << m_configInfo;
    m_log.writeText(listing.str());

    const auto startFailed = [this](const char* what, const std::exception& e) {
        const std::string line = std::string("Error encountered while ") + what + ": " + e.what();
        m_log.write(line);
        std::cerr << line << std::endl;
        toSyslog(systemlog::Severity::Error, line);
        return false;
    };
    try {
        m_SSLDefaults = createServerContext(tlsSettingsFrom(m_configInfo));
    } catch (const std::exception& e) {
        return startFailed("initializing SSL", e);
    }
    try {
        std::string where;
        m_listenerSocket = openListeningSocket(m_settings, &where);
        m_log.line() << "createListener complete - listening on port " << m_settings.port;
        m_log.line() << "createListener - listening address " << where;
    } catch (const std::exception& e) {
        return startFailed("creating listener", e);
    }
    return true;
}

int CKesuD::Run() {
    m_log.write("CKesuD::Run starting");
    initProcessTitle(m_settings.displayName.c_str(), m_settings.port.c_str());
    int starterStatus = 0;
    if (m_settings.daemonize && !m_detachment.detach(m_settings.port, starterStatus)) return starterStatus;
    writePIDFile();
    if (m_settings.type == ServiceType::LogMonitor)
        monitorLog();
    else
        serveLogins();
    m_stoppedCleanly = true;
    toSyslog(systemlog::Severity::Notice, "stopped");
    return 0;
}

void CKesuD::beginServing() {
    toSyslog(systemlog::Severity::Notice, "started, servicing port " + m_settings.port);
    dumpStatus();
    m_detachment.serving(m_log);
}

void CKesuD::warn(const std::string& component, const std::string& text) {
    m_log.write(component + " - " + text);
    toSyslog(systemlog::Severity::Warning, text);
    // Standard error is whoever started the service, or /dev/null: a message that does not reach it is in the log.
    if (!m_detachment.streamsReleased()) (void)writeAll(STDERR_FILENO, "Warning - " + text + "\n");
}

void CKesuD::ErrorHandler(const char* msg, int err) {
    std::string line = std::string("ERROR: ") + msg;
    if (err != 0) {
        line += ": ";
        line += std::strerror(err);
    }
    m_log.write(line);
    toSyslog(systemlog::Severity::Error, line);
    if (!m_detachment.detached()) (void)writeAll(STDERR_FILENO, line + "\n");
}

void CKesuD::reportFatal(const std::string& text) {
    const std::string line = "Error - " + text;
    m_log.write(line);
    toSyslog(systemlog::Severity::Error, line);
    if (!m_detachment.streamsReleased()) (void)writeAll(STDERR_FILENO, line + "\n");
}

void CKesuD::toSyslog(systemlog::Severity severity, const std::string& text) {
    systemlog::daemonEvent(severity, "service " + m_serviceName + ": " + text);
}
