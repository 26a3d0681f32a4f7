// The status file /tmp/NAME.stat, written when serving starts and on request.
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "daemon/ukesud.h"
#include "logmon/monitor.h"
#include "util/safe_file.h"

void CKesuD::dumpStatus() {
    std::ostringstream status;
    status << m_serviceName << " running as process " << ::getpid() << '\n'
           << "Effective User ID " << ::geteuid() << '\n'
           << "Real User ID      " << ::getuid() << '\n'
           << "Configuration values follow\n"
           << m_configInfo << "Environment variables follow\n"
           << maskedEnvironment(m_configInfo);
    if (m_settings.type == ServiceType::LogMonitor && m_monitor && m_monitor->hasSink())
        status << m_monitor->auditFileStatus() << '\n';
    // Owner only, like the .env file: the listing shows the service's whole set-up.
    const std::string fileName = "/tmp/" + m_serviceName + ".stat";
    if (!writeOwnedFile(fileName, status.str(), 0600)) {
        const int err = errno;
        warn("dumpStatus", "can't write status file " + fileName + ": " + describeOpenFailure(fileName, err));
    }
}
