// The status file /tmp/NAME.stat, written when serving starts and on request.
#include <unistd.h>

#include <sstream>
#include <string>

#include "config/helpers.h"
#include "config/safe_file.h"
#include "daemon/ukesud.h"

void CKesuD::dumpStatus(int /*signalNumber*/) {
    std::ostringstream status;
    status << m_serviceName << " running as process " << ::getpid() << '\n'
           << "Effective User ID " << ::geteuid() << '\n'
           << "Real User ID      " << ::getuid() << '\n'
           << "Configuration values follow\n"
           << m_configInfo << "Environment variables follow\n"
           << m_configInfo.m_environment;
    if (icmp(m_configInfo["ServiceType"], "logmonitor") && m_logSink)
        status << "Logging to " << currentAuditFileName() << '\n';
    writeOwnedFile("/tmp/" + m_serviceName + ".stat", status.str());
}
