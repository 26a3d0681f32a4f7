// The daemon object of a running service: the service process itself. It owns
// the configuration in force, the service log, the PID file and the status
// file, answers the signals' requests through the serving loop, detaches from
// whoever started it, and says what goes wrong. The serving is done by the
// loop of the service's kind: the login listener (daemon/login_listener.h) or
// the log monitor (logmon/monitor.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/settings.h"
#include "daemon/detach.h"
#include "util/openssl.h"
#include "util/service_log.h"
#include "util/service_requests.h"
#include "util/system_log.h"
#include "util/unique_fd.h"

class lmMonitor;

class CKesuD {
public:
    CKesuD();
    ~CKesuD();
    CKesuD(const CKesuD&) = delete;
    CKesuD& operator=(const CKesuD&) = delete;

    // Start-up: service directory, configuration and its check, service log,
    // TLS context and listening socket. False when the service cannot run, after
    // saying why.
    bool Init(const char* servicePath);
    // Process title, detaching, PID file, then the serving loop of the service's
    // type; returns 0 when the loop ends. In the starter's process it returns once
    // the detached service serves (0) or has ended without serving (1), so that a
    // start's status tells the truth. Throws Error when the loop cannot go on.
    int Run();

    // For the signal handlers: record the request for the serving loop.
    void scheduleLogRotate();
    void scheduleCleanup();
    void requestStatus();
    void scheduleReload();

    // A failure that ends the service: "Error - " and the text in the service
    // log, and on standard error while that still reaches whoever started it.
    void reportFatal(const std::string& text);

    // ---- For the serving loops ----

    const std::string& serviceName() const { return m_serviceName; }
    // Where the service's files are, as the service path gave it.
    const std::string& configPath() const { return m_configPath; }
    const CKesuDConfig& config() const { return m_configInfo; }
    const ServiceSettings& settings() const { return m_settings; }
    ServiceLog& log() { return m_log; }
    ServiceRequests& requests() { return m_requests; }

    // Set up and about to serve: writes the first status file, then a detached
    // service lets go of its starter's terminal or pipes.
    void beginServing();
    // Writes the status file /tmp/NAME.stat.
    void dumpStatus();
    // A reload's configuration, in force from now on.
    void adoptConfiguration(CKesuDConfig config, ServiceSettings settings);
    // Writes how the reload just handled ended, for "-reload" to show.
    void recordReloadOutcome(bool applied, std::vector<std::string> lines);
    // In a process forked to serve one connection: the PID file's lock is the
    // service's, not this process's.
    void leavePidFile() { m_pidFile.reset(); }

    // A problem the administrator must hear of: `component - text` in the
    // service log, and "Warning - text" on standard error while that still
    // reaches whoever started the service.
    void warn(const std::string& component, const std::string& text);
    // "ERROR: " and `msg` (with the system's text for `err` when it is not 0) in
    // the service log, and on standard error while the service has not detached.
    void ErrorHandler(const char* msg, int err);
    // A line for the system log's daemon facility, naming the service (nothing
    // when the service has Syslog=false).
    void toSyslog(systemlog::Severity severity, const std::string& text);

private:
    void writePIDFile();
    void serveLogins();
    void monitorLog();

    std::string m_serviceName;
    std::string m_configPath;
    CKesuDConfig m_configInfo;
    ServiceSettings m_settings;  // read with the configuration
    ServiceLog m_log;
    SslCtxPtr m_SSLDefaults;     // made at Init, handed to the login listener
    UniqueFd m_listenerSocket;   // likewise, to the listener or the log monitor
    UniqueFd m_pidFile;          // held with an exclusive lock for the life of the service
    ServiceRequests m_requests;
    Detachment m_detachment;
    std::unique_ptr<lmMonitor> m_monitor;
    bool m_stoppedCleanly = false;  // the serving loop returned, as a stop request makes it
    unsigned long m_reloadsHandled = 0;
};
