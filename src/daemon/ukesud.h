// The daemon object of a running service: it owns the service's configuration,
// log, listening socket, TLS context, PID file, login totals and (for a log
// monitor) the monitor, and wires them together. The work itself is done by the
// subsystems: the connection process (daemon/connection.h), authentication
// (auth/), the engine start (engine/) and the log monitor (logmon/).
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "auth/authenticate.h"
#include "config/config.h"
#include "config/admission_values.h"
#include "config/settings.h"
#include "daemon/pending_logins.h"
#include "daemon/service_totals.h"
#include "engine/launch_settings.h"
#include "net/negotiate.h"
#include "util/inet_address.h"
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

private:
    // Detaches from the terminal: false in the starter's process, which then
    // leaves with `starterStatus`, true in the detached one.
    bool daemonize(int& starterStatus);
    void writePIDFile();
    void dumpStatus(int signalNumber);
    // Set up and about to serve: writes the first status file, then a detached
    // service lets go of its starter's terminal or pipes.
    void beginServing();
    void releaseStandardStreams();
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

    // A listening socket on the settings' port and address (ListenAddress, with its ListenBacklog); throws
    // Error. `shown` gets the address as the log shows it. `beside`: a listener of ours on the same port
    // stays open meanwhile (a reload that moves the address).
    UniqueFd openListener(const ServiceSettings& settings, std::string* shown = nullptr, int beside = -1);
    void createListener();
    // ListenBacklog's value, or the system's maximum where it is not set.
    static int listenBacklog(std::optional<unsigned> value);
    // SIGHUP on a login service: the configuration, environment, TLS context
    // and (for a new port) listener made afresh, or, when any of them fails,
    // a log line and everything left as it was.
    void reloadConfiguration();
    // The reload itself: true when the new configuration is in force; `lines`
    // gets what it logged.
    bool reloadFrom(std::vector<std::string>& lines);
    // Writes how the reload just handled ended, for "-reload" to show.
    void recordReloadOutcome(bool applied, std::vector<std::string> lines);
    void handleClients();
    // What every login takes from the configuration, read once: at the start of serving and at each reload.
    void readLoginSettings();
    // Takes the connections pending on `listener`, up to a bound, and holds each
    // that admission lets through until it speaks.
    void acceptBatch(int listener);
    // Gives every held connection that has spoken, and that admission still lets through, a process of its own.
    void startProcesses(const sigset_t& servingMask);
    void monitorLog();

    std::string m_serviceName;
    std::string m_configPath;
    CKesuDConfig m_configInfo;
    ServiceSettings m_settings;  // read with the configuration
    ServiceLog m_log;
    SslCtxPtr m_SSLDefaults;
    UniqueFd m_listenerSocket;
    UniqueFd m_pidFile;  // held with an exclusive lock for the life of the service
    ServiceRequests m_requests;
    AuthSettings m_authSettings;  // made before the first connection process
    LaunchSettings m_launchSettings;  // likewise, with the fixed identities resolved
    NegotiationSettings m_negotiationSettings;  // likewise
    LoginCounter m_logins;
    std::unique_ptr<PendingLogins> m_pending;  // made when serving begins
    // The open-file limit the service started with: the listener raises its own to hold a
    // line to every connection process, and gives each process this one back.
    std::optional<rlimit> m_startFileLimit;
    std::unique_ptr<lmMonitor> m_monitor;
    UniqueFd m_readyPipe;  // detached, not yet serving: closed unwritten, it tells the starter the start failed
    bool m_daemonized = false;
    bool m_streamsReleased = false;  // standard streams on /dev/null, the starter's let go
    bool m_stoppedCleanly = false;
    unsigned long m_reloadsHandled = 0;   // the serving loop returned, as a stop request makes it
};
