// The typed snapshots of a service's configuration.
#include "config/settings.h"

#include <cstdlib>

#include "config/typed_values.h"
#include "util/text.h"

namespace {

bool flag(const CKesuDConfig& config, const char* key) { return booleanValue(key, config[key]); }

// A Decimal property whose table default is not empty: never nothing.
template <typename T>
T number(const CKesuDConfig& config, const char* key) {
    return static_cast<T>(numberValue(key, config[key]).value_or(0));
}

}  // namespace

ServiceSettings serviceSettingsFrom(const CKesuDConfig& config) {
    ServiceSettings settings;
    settings.type = serviceTypeValue(config["ServiceType"]);
    settings.port = config["SockPort"];
    settings.portNumber = portValue(settings.port);
    settings.displayName = config["DisplayName"];
    settings.logDirectory = config["LogDirectory"];
    settings.syslog = flag(config, "Syslog");
    settings.daemonize = flag(config, "*Daemonize");
    settings.listenAddress = config["ListenAddress"];
    if (const auto backlog = numberValue("ListenBacklog", config["ListenBacklog"]))
        settings.listenBacklog = static_cast<unsigned>(*backlog);
    settings.proxyFrom = addressListValue(config["ProxyProtocolFrom"]);
    return settings;
}

std::optional<std::string> restartOnlyChange(const CKesuDConfig& inForce, const CKesuDConfig& fresh) {
    const ServiceSettings now = serviceSettingsFrom(inForce), next = serviceSettingsFrom(fresh);
    const char* key = nullptr;
    if (now.type != next.type)
        key = "ServiceType";
    else if (!icmp(now.logDirectory, next.logDirectory))
        key = "LogDirectory";
    else if (now.daemonize != next.daemonize)
        key = "*Daemonize";
    if (key == nullptr) return std::nullopt;
    return std::string(key) + " changes only with a restart (" + inForce[key] + " in force, " + fresh[key] +
           " in the file)";
}

ClientSocketOptions clientSocketOptionsFrom(const CKesuDConfig& config) {
    ClientSocketOptions options;
    options.noDelay = flag(config, "TCPNoDelay");
    options.keepAlive = flag(config, "TCPEnableKeepAlive");
    options.keepIdle = number<int>(config, "TCPKeepIdle");
    options.keepInterval = number<int>(config, "TCPKeepInterval");
    options.keepCount = number<int>(config, "TCPKeepCount");
    return options;
}

NegotiationSettings negotiationSettingsFrom(const CKesuDConfig& config) {
    NegotiationSettings settings;
    settings.socket = clientSocketOptionsFrom(config);
    settings.handshakeSeconds = number<unsigned>(config, "HandshakeTimeout");
    settings.tlsRequired = config.isSSLRequired();
    settings.statusPage = flag(config, "ServiceEnableHTTPdebug");
    settings.statusViewers = addressListValue(config["StatusPageFrom"], "StatusPageFrom");
    settings.disableFms = flag(config, "ServiceDisableFMS");
    settings.disableOdbc = flag(config, "ServiceDisableODBC");
    settings.disableLogins = flag(config, "ServiceDisableLogins");
    return settings;
}

TlsSettings tlsSettingsFrom(const CKesuDConfig& config) {
    TlsSettings settings;
    settings.disabled = config.isSSLDisabled();
    settings.certificateFile = config["ServerCertificateFile"];
    settings.privateKeyFile = config["ServerPrivateKeyFile"];
    settings.passphrase = config["ServerPrivateKeyPassphrase"];
    settings.cipherList = config["SSLCipherList"];
    settings.trustedCAFile = config["TrustedCAFile"];
    return settings;
}

AuthMethodValue authMethodFrom(const CKesuDConfig& config) {
    return parseAuthMethod(config["AuthenticationMethod"]).value_or(AuthMethodValue{});
}

LaunchValues launchValuesFrom(const CKesuDConfig& config) {
    LaunchValues values;
    values.forkFirst = !flag(config, "*DontForkEngine");
    const std::string& sleep = config["*SleepAfterFork"];
    values.sleepAfterFork = !sleep.empty();
    const int seconds = std::atoi(sleep.c_str());
    values.sleepSeconds = seconds > 0 ? static_cast<unsigned>(seconds) : 0;
    values.executable = config["KesuExecutable"];
    values.application = config["KesuApplication"];
    values.database = config["KesuDatabase"];
    values.processType = config["KesuProcessType"];
    values.processName = config["KesuProcessName"];
    values.startupFields = flag(config, "ServiceEnableCmds");
    if (const auto mask = numberValue("Umask", config["Umask"])) values.mask = static_cast<mode_t>(*mask);
    values.environment = config.m_environment;
    values.identity = decideIdentity(config.m_values);
    return values;
}

LogMonitorSettings logMonitorSettingsFrom(const CKesuDConfig& config) {
    LogMonitorSettings settings;
    settings.socket = clientSocketOptionsFrom(config);
    settings.maxClients = number<std::size_t>(config, "MaxLogClients");
    settings.maxPerSource = number<std::size_t>(config, "PerSourceMaxLogClients");
    settings.blockSize = netBlockSizeFrom(config);
    settings.openingTime = std::chrono::seconds(number<unsigned>(config, "HandshakeTimeout"));
    settings.maxBuffered = number<std::uint64_t>(config, "MaxLogBufferedBytes");
    settings.viewers = addressListValue(config["StatusPageFrom"], "StatusPageFrom");
    settings.sink.namePattern = config["LogNamePattern"];
    settings.sink.interval = number<std::time_t>(config, "LogRotationInterval");
    settings.sink.maxSize = number<std::uint64_t>(config, "LogRotationSize");
    return settings;
}

InstallerValues installerValuesFrom(const propType& values) {
    InstallerValues read;
    read.serviceName = valueOf(values, "ServiceName");
    read.port = valueOf(values, "SockPort");
    read.logMonitor = parseServiceType(valueOf(values, "ServiceType")) == ServiceType::LogMonitor;
    read.logNamePattern = valueOf(values, "LogNamePattern");
    read.logDirectory = valueOf(values, "LogDirectory");
    return read;
}
