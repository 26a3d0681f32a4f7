// Typed snapshots of a service's configuration, one for each subsystem that runs
// with it, made at the start and again at every reload. Every value is read by
// the one parser of its kind (typed_values.h), an empty one as the property
// table's default; nothing outside config/ reads a property by its name. Each
// reader throws BadValue for a value the check refuses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/admission_values.h"
#include "config/config.h"
#include "config/identity_rules.h"
#include "config/identity_values.h"
#include "config/typed_values.h"
#include "util/inet_address.h"

// ---- The service process and its listening socket ----

struct ServiceSettings {
    ServiceType type = ServiceType::Login;  // "ServiceType"
    std::string port;                       // "SockPort", as written: the messages show it so
    std::uint16_t portNumber = 0;
    std::string displayName;                // "DisplayName"
    std::string logDirectory;               // "LogDirectory"
    bool syslog = false;                    // "Syslog"
    bool daemonize = false;                 // "*Daemonize"
    std::string listenAddress;              // "ListenAddress"
    std::optional<unsigned> listenBacklog;  // "ListenBacklog"; nothing: the system's maximum
    AddressList proxyFrom;                  // "ProxyProtocolFrom": balancers that send a PROXY header
};
ServiceSettings serviceSettingsFrom(const CKesuDConfig& config);

// Why a reload cannot put `fresh` in force in place of `inForce`: a property that
// changes only with a restart (the kind of service, where its log lies, whether
// it detaches), named with both values; nothing when there is none.
std::optional<std::string> restartOnlyChange(const CKesuDConfig& inForce, const CKesuDConfig& fresh);

// ---- Connections ----

// The TCP options of an accepted connection, login client or log client alike.
struct ClientSocketOptions {
    bool noDelay = false;    // "TCPNoDelay"
    bool keepAlive = false;  // "TCPEnableKeepAlive", with the timing below
    int keepIdle = 0;        // "TCPKeepIdle", seconds
    int keepInterval = 0;    // "TCPKeepInterval", seconds
    int keepCount = 0;       // "TCPKeepCount"
};
ClientSocketOptions clientSocketOptionsFrom(const CKesuDConfig& config);

// What a login's exchange takes from the configuration.
struct NegotiationSettings {
    ClientSocketOptions socket;
    unsigned handshakeSeconds = 0;  // "HandshakeTimeout": the time limit of the whole exchange; 0: none
    bool tlsRequired = true;        // "SSLMode" is "required" (or of no known form); unread, TLS is required
    bool statusPage = false;        // "ServiceEnableHTTPdebug"
    AddressList statusViewers;      // "StatusPageFrom": who may see the page and the figures; empty: everyone
    bool disableFms = false;        // "ServiceDisableFMS"
    bool disableOdbc = false;       // "ServiceDisableODBC"
    bool disableLogins = false;     // "ServiceDisableLogins"
};
NegotiationSettings negotiationSettingsFrom(const CKesuDConfig& config);

// The TLS context's files and suites.
struct TlsSettings {
    bool disabled = false;          // "SSLMode" is "disabled": no context at all
    std::string certificateFile;    // "ServerCertificateFile"; empty: the default pair
    std::string privateKeyFile;     // "ServerPrivateKeyFile"
    std::string passphrase;         // "ServerPrivateKeyPassphrase"
    std::string cipherList;         // "SSLCipherList", as written (cipherListValue reads it)
    std::string trustedCAFile;      // "TrustedCAFile"; empty: no client certificates asked for
};
TlsSettings tlsSettingsFrom(const CKesuDConfig& config);

// ---- Logins ----

// "AuthenticationMethod"; a value of no known form (which the check refuses) checks the system's accounts.
AuthMethodValue authMethodFrom(const CKesuDConfig& config);

// What starting an engine takes from the configuration.
struct LaunchValues {
    bool forkFirst = true;        // "*DontForkEngine" false
    bool sleepAfterFork = false;  // "*SleepAfterFork" set
    unsigned sleepSeconds = 0;    // its seconds (a debugging aid: anything but a positive number is none)
    std::string executable;       // "KesuExecutable"
    // "KesuApplication", "KesuDatabase", "KesuProcessType", "KesuProcessName".
    std::string application, database, processType, processName;
    bool startupFields = false;   // "ServiceEnableCmds"
    std::optional<mode_t> mask;   // "Umask"
    propType environment;         // the environment file's entries
    // Who the engine runs as: where its user ID and groups come from, by the
    // authentication method and the identity settings (config/identity_rules.h).
    IdentityDecision identity;
};
LaunchValues launchValuesFrom(const CKesuDConfig& config);

// ---- The log monitor ----

// The audit files: their names, and when the next one begins.
struct AuditSinkSettings {
    std::string namePattern;    // "LogNamePattern"
    std::time_t interval = 0;   // "LogRotationInterval": seconds between rotations; 0: none
    std::uint64_t maxSize = 0;  // "LogRotationSize": bytes a file grows to before the next begins
};

struct LogMonitorSettings {
    ClientSocketOptions socket;
    std::size_t maxClients = 0;             // "MaxLogClients"
    std::size_t maxPerSource = 0;           // "PerSourceMaxLogClients"
    NetBlockSize blockSize;                 // "PerSourceNetBlockSize"
    std::chrono::seconds openingTime{0};    // "HandshakeTimeout": for a client's opening messages; 0: no limit
    std::uint64_t maxBuffered = 0;          // "MaxLogBufferedBytes"
    AddressList viewers;                    // "StatusPageFrom": who may scrape the figures; empty: everyone
    AuditSinkSettings sink;
};
LogMonitorSettings logMonitorSettingsFrom(const CKesuDConfig& config);

// ---- The installer ----

// What the installer's actions take from the values it is about to write, as
// written: the check that comes before the files are written judges them.
struct InstallerValues {
    std::string serviceName;     // "ServiceName"
    std::string port;            // "SockPort": the init script and the unit carry it as written
    bool logMonitor = false;     // "ServiceType" names a log monitor
    std::string logNamePattern;  // "LogNamePattern"
    std::string logDirectory;    // "LogDirectory"
};
InstallerValues installerValuesFrom(const propType& values);
