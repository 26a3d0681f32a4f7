// Reloading a running login service (SIGHUP): the configuration, the engine
// environment and the TLS context are made afresh and checked before any of
// them replaces what is in force, so that a bad edit leaves the service as it
// was. Connections already being served keep what they started with.
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/admission_values.h"
#include "config/config.h"
#include "daemon/login_listener.h"
#include "daemon/ukesud.h"
#include "net/listen_socket.h"
#include "net/tls_context.h"
#include "util/reload_outcome.h"

namespace {

// The check's reasons for refusing, one line each: the first line of each of
// its errors, without the "Error - " before it.
std::string errorsOf(const Findings& findings) {
    std::string errors;
    for (const Finding& finding : findings) {
        if (finding.severity != Finding::Severity::Error || finding.lines.empty()) continue;
        std::string line = finding.lines.front();
        if (line.rfind("Error - ", 0) == 0) line.erase(0, 8);
        if (!errors.empty()) errors += "; ";
        errors += line;
    }
    return errors;
}

// A reason that spans several lines (a port in use) as one: each line break and
// the indentation after it become one space, a trailing one nothing.
std::string joinedLines(const std::string& why) {
    std::string joined;
    for (size_t at = 0; at < why.size();) {
        if (why[at] != '\n') {
            joined += why[at++];
            continue;
        }
        at = why.find_first_not_of(' ', at + 1);
        if (at == std::string::npos) break;
        joined += ' ';
    }
    return joined;
}

}  // namespace

// What a reload puts in force, all of it made and checked before anything in force is replaced.
struct LoginListener::Fresh {
    CKesuDConfig config;
    ServiceSettings settings;
    AdmissionSettings admission;
    SslCtxPtr tls;
    UniqueFd listener;       // for a new port or address; the one in force stays otherwise
    std::string listening;   // the new listener's address, as the log shows it
};

void LoginListener::reload() {
    std::vector<std::string> lines;
    const bool applied = reloadFrom(lines);
    m_service.recordReloadOutcome(applied, std::move(lines));
}

void CKesuD::recordReloadOutcome(bool applied, std::vector<std::string> lines) {
    ReloadOutcome outcome;
    outcome.pid = ::getpid();
    outcome.number = ++m_reloadsHandled;
    outcome.applied = applied;
    outcome.lines = std::move(lines);
    const std::string path = reloadOutcomePath(m_serviceName);
    if (!writeReloadOutcome(path, outcome))
        m_log.line() << "reload - can't record its outcome in " << path << " for -reload: " << std::strerror(errno);
}

void CKesuD::adoptConfiguration(CKesuDConfig config, ServiceSettings settings) {
    m_configInfo = std::move(config);
    m_settings = std::move(settings);
}

bool LoginListener::reloadFrom(std::vector<std::string>& lines) {
    // Every line of this reload goes to the service log and to the outcome -reload shows.
    const auto note = [&](const std::string& line) {
        m_service.log().write(line);
        lines.push_back(oneLine(line));
    };
    note("reload - reading the configuration again");
    Fresh fresh;
    if (const std::optional<std::string> refusal = prepare(fresh, note)) {
        const std::string line = "reload refused - " + joinedLines(*refusal) + "; the configuration in force stays";
        note(line);
        m_service.toSyslog(systemlog::Severity::Error, line);
        return false;
    }
    adopt(fresh, note);
    return true;
}

std::optional<std::string> LoginListener::prepare(Fresh& fresh, const Note& note) {
    // What reading the files remarks on was said when the service started; the check's findings are this reload's.
    const Findings findings = fresh.config.loadConfig(m_service.serviceName(), m_service.configPath());
    for (const std::string& line : printedLines(findings, false))
        if (!line.empty()) note("reload - " + line);
    if (hasErrors(findings)) {
        const std::string errors = errorsOf(findings);
        return "the configuration has errors" + (errors.empty() ? std::string() : ": " + errors);
    }
    try {
        if (std::optional<std::string> change = restartOnlyChange(m_service.config(), fresh.config)) return change;
        fresh.settings = serviceSettingsFrom(fresh.config);
        fresh.admission = admissionSettingsFrom(fresh.config);
    } catch (const std::exception& e) {
        return e.what();
    }
    try {
        fresh.tls = createServerContext(tlsSettingsFrom(fresh.config));
    } catch (const std::exception& e) {
        return std::string("can't initialize SSL: ") + e.what();
    }
    const ServiceSettings& inForce = m_service.settings();
    if (fresh.settings.port == inForce.port && fresh.settings.listenAddress == inForce.listenAddress) return std::nullopt;
    const bool samePort = fresh.settings.portNumber == inForce.portNumber;
    try {
        fresh.listener = openListeningSocket(fresh.settings, &fresh.listening, samePort ? m_socket.get() : -1);
    } catch (const std::exception& e) {
        return std::string("can't listen on the new port: ") + e.what();
    }
    if (!setNonBlocking(fresh.listener.get()))
        return std::string("can't make the new listener non-blocking: ") + std::strerror(errno);
    return std::nullopt;
}

// Everything is ready: from here on nothing can fail.
void LoginListener::adopt(Fresh& fresh, const Note& note) {
    const bool syslogWas = m_service.settings().syslog;
    const bool backlogChanged = fresh.settings.listenBacklog != m_service.settings().listenBacklog;
    m_service.adoptConfiguration(std::move(fresh.config), std::move(fresh.settings));
    const ServiceSettings& settings = m_service.settings();
    m_tls = std::move(fresh.tls);
    if (fresh.listener) {
        m_socket = std::move(fresh.listener);
    } else if (backlogChanged) {
        // Listening again on the same socket only sets its backlog; should the
        // system refuse, the socket listens on with the backlog it had.
        (void)::listen(m_socket.get(), listenBacklog(settings.listenBacklog));
    }
    readLoginSettings();
    if (m_pending) m_pending->configure(fresh.admission, settings.proxyFrom, m_negotiationSettings.handshakeSeconds);
    if (settings.syslog && !syslogWas) systemlog::open("ukesud");

    std::ostringstream listing;
    listing << m_service.config();
    m_service.log().writeText(listing.str());
    m_service.dumpStatus();
    if (!fresh.listening.empty()) note("reload - listening address " + fresh.listening);
    note("reload complete - listening on port " + settings.port);
    m_service.toSyslog(systemlog::Severity::Notice, "reloaded, servicing port " + settings.port);
    if (syslogWas && !settings.syslog) systemlog::close();
}
