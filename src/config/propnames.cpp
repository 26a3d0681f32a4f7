#include "config/propnames.h"

#include "config/typed_values.h"
#include "util/text.h"

const propDescription propNames[propCount] = {
    {"*DontForkEngine", "false", nullptr, "don't fork when starting an engine (debugging only)"},
    {"*InitScriptStyle", "", "initscriptstyle", "style of /etc/init.d script to write (LSB or Redhat)"},
    {"*SleepAfterFork", "", nullptr, "number of seconds to wait for debugger after fork"},
    {"*LogSummaryInterval", "10", nullptr, "seconds over which a login service sums up repeated refusal lines (testing)"},
    {"KesuApplication", "", nullptr, "startup application for spawned engines"},
    {"KesuDatabase", "", nullptr, "startup database for spawned engines"},
    {"KesuExecutable", "../kesu", "engine", "pathname to Kesu engine"},
    {"KesuProcessName", "", nullptr, "startup process name for spawned engines"},
    {"KesuProcessType", "", nullptr, "startup process type for spawned engines"},
    {"AuthenticationMethod", "OS-User", "AM", "authentication method (OS-User, Kesu-User, HT-User(filename), PAM(service))"},
    {"DisplayName", "", "displayName", "descriptive name"},
    {"HandshakeTimeout", "5", nullptr, "Seconds to allow for initial handshake and login attempt"},
    {"ImpersonateGID", "true", nullptr, "change effective grouo ID for spawned engines?"},
    {"ImpersonateGroup", "User", nullptr, "[LogonUser, NamedGroup(groupname), ServiceOwner]"},
    {"ImpersonateUID", "true", nullptr, "change effective user ID for spawned engines?"},
    {"ImpersonateUser", "LogonUser", nullptr, "[LogonUser, NamedUser(username), ServiceOwner]"},
    {"ListenAddress", "0.0.0.0", nullptr, "address to listen on (IPv4 or IPv6 address, :: for both, or host name)"},
    {"ListenBacklog", "", nullptr, "connections the system may hold for accepting (empty: the system's maximum)"},
    {"LoadSystemEnvironment", "true", nullptr, "load default system-defined environment variables into spawned engines?"},
    {"LogDirectory", "/tmp", nullptr, "directory where log file should reside"},
    {"LogNamePattern", "/tmp/kesulog%N.xml", nullptr, "audit log filename pattern (see man strftime for details"},
    {"LogRotationInterval", "86400", nullptr, "number of seconds between audit log rotations"},
    {"LogRotationSize", "1G", nullptr, "maximum audit log file size"},
    {"MaxEngines", "none", nullptr, "engines running at once in all (number or none)"},
    {"MaxHeldConnections", "8192", nullptr, "connections held without a process until their first byte"},
    {"MaxLogBufferedBytes", "64M", nullptr, "log monitor: memory for clients' unfinished messages (K, M or G)"},
    {"MaxLogClients", "4096", nullptr, "log monitor: most log clients connected at once"},
    {"MaxStartups", "1024:30:2048", nullptr, "connection processes in their login before new ones are refused (start:rate:full)"},
    {"PerSourceMaxEngines", "256", nullptr, "engines running at once for one source (number or none)"},
    {"PerSourceMaxLogClients", "2048", nullptr, "log monitor: log clients connected at once from one source"},
    {"PerSourceMaxStartups", "512", nullptr, "connections in their login from one source (number or none)"},
    {"PerSourceNetBlockSize", "32:64", nullptr, "leading address bits that make one source (IPv4:IPv6)"},
    {"PerSourcePenalties", "no", nullptr, "refuse sources after failed logins (no, yes, or authfail:5s noauth:1s ...)"},
    {"PerSourcePenaltyExemptList", "", nullptr, "addresses and CIDR blocks spared the per-source cap and penalties"},
    {"ProxyProtocolFrom", "", nullptr, "load balancers (addresses, CIDR blocks) that must send a PROXY header"},
    {"RequireSSL", "false", nullptr, "Require SSL-secured connections?"},
    {"RequireSSLClientCertificates", "false", nullptr, "require SSL-client certificates?"},
    {"SSLCipherList", kForwardSecretCipherList, nullptr,
     "TLS 1.2 cipher suites (OpenSSL's form); the default has forward-secret key exchanges only"},
    {"SSLMode", "Optional", nullptr, "SSL connection type (optional, required, disabled)"},
    {"ServerCertificateFile", "", nullptr, "pathname of server's X509 certificate (leave blank for anonymous connections"},
    {"ServerPrivateKeyFile", "", nullptr, "pathname of server's private key file (unlocks the ServerCertificateFile)"},
    {"ServerPrivateKeyPassphrase", "", nullptr, "passphrase that unlocks ServerPrivateKeyFile"},
    {"ServiceDisable", "false", nullptr, "disable this service?"},
    {"ServiceDisableKesuKeys", "false", nullptr, "disable keyboard mapping?"},
    {"ServiceDisableFMS", "false", nullptr, "disable KesuNET connections?"},
    {"ServiceDisableLogins", "false", nullptr, "disable interactive logins?"},
    {"ServiceEnableCmds", "true", nullptr, "allow client-side startup options?"},
    {"ServiceEnableHTTPdebug", "true", nullptr, "allow HTTP access for debugging"},
    {"ServiceName", "", "name", "name of service"},
    {"ServiceType", "login", "serviceType", "service type (login or logmonitor)"},
    {"SockPort", "8060", "port", "port number to service"},
    {"StatusPageFrom", "", nullptr, "addresses and CIDR blocks that may see the status page and /metrics (empty: all)"},
    {"Syslog", "true", nullptr, "send a line per login and the service's events to syslog?"},
    {"TCPEnableKeepAlive", "true", nullptr, "Enable TCP dead-connection detection"},
    {"TCPKeepCount", "8", nullptr, "Maximum number of keep-alive pings"},
    {"TCPKeepIdle", "300", nullptr, "Idle time before ping sent to client (in seconds)"},
    {"TCPKeepInterval", "60", nullptr, "Interval between keep-alive pings"},
    {"TCPNoDelay", "true", nullptr, "disable TCP packet filling delay?"},
    {"TrustedCAFile", "", nullptr, "determines which client certificates to trust"},
    {"Umask", "", nullptr, "umask (file creation mask) given to spawned engines"},
    {"*Daemonize", "true", nullptr, "daemonize? set to false to debug service"},
};

const propDescription* propertyRow(std::string_view key) {
    for (const propDescription& row : propNames)
        if (icmp(key, row.propName)) return &row;
    return nullptr;
}

const char* propertyDefault(std::string_view key) {
    const propDescription* row = propertyRow(key);
    return row != nullptr ? row->propDefault : "";
}
