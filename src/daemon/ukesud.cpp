// The daemon object of a running service: what it owns, and which loop serves.
#include "daemon/ukesud.h"

#include "daemon/login_listener.h"
#include "logmon/monitor.h"
#include "util/pid_file.h"

CKesuD::CKesuD() = default;

// The PID file's lock tells "-stop" and the status query that the service still
// runs, so it is let go last: only once the port, the log clients and the audit
// file are released can a new instance take them over. The descriptor is left
// for the kernel to close as the process ends, so that the lock outlasts the
// exit handlers too and "-stop" never answers while the process is still there.
// A service that ended as asked takes its PID file with it, so that the status
// query says "not running"; one that ended any other way leaves it for the
// query to judge. Only its own file goes: one that another instance has since
// put in its place, or that no longer holds this process's ID, stays.
CKesuD::~CKesuD() {
    m_listenerSocket.reset();
    m_monitor.reset();
    if (m_pidFile && m_stoppedCleanly) removeOwnPidFile(pidFilePath(m_serviceName), m_pidFile.get());
    (void)m_pidFile.release();
}

void CKesuD::scheduleLogRotate() { m_requests.rotateLog = 1; }

void CKesuD::scheduleCleanup() { m_requests.shutdown = 1; }

void CKesuD::requestStatus() { m_requests.status = 1; }

void CKesuD::scheduleReload() { m_requests.reload = 1; }

void CKesuD::serveLogins() {
    LoginListener listener(*this, std::move(m_listenerSocket), std::move(m_SSLDefaults));
    listener.serve();
}

void CKesuD::monitorLog() {
    lmMonitor::Hooks hooks;
    hooks.serving = [this] { beginServing(); };
    hooks.writeStatus = [this] { dumpStatus(); };
    hooks.warn = [this](const std::string& component, const std::string& text) { warn(component, text); };
    hooks.error = [this](const char* what, int err) { ErrorHandler(what, err); };
    // For a log monitor, SIGHUP starts the next audit file, which cannot be refused.
    hooks.reopened = [this](const std::string& line) { recordReloadOutcome(true, {line}); };
    hooks.serviceName = m_serviceName;
    m_monitor = std::make_unique<lmMonitor>(m_listenerSocket.get(), logMonitorSettingsFrom(m_configInfo), m_log,
                                            m_requests, std::move(hooks));
    m_monitor->monitorLog();
}
