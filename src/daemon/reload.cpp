// Reloading a running login service (SIGHUP): the configuration, the engine
// environment and the TLS context are made afresh and checked before any of
// them replaces what is in force, so that a bad edit leaves the service as it
// was. Connections already being served keep what they started with.
#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/authenticate.h"
#include "config/admission_values.h"
#include "config/config.h"
#include "config/typed_values.h"
#include "daemon/ukesud.h"
#include "engine/account_warmup.h"
#include "net/tls_context.h"
#include "util/error.h"
#include "util/reload_outcome.h"
#include "util/safe_file.h"
#include "util/text.h"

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

}  // namespace

void CKesuD::reloadConfiguration() {
    std::vector<std::string> lines;
    const bool applied = reloadFrom(lines);
    recordReloadOutcome(applied, std::move(lines));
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

bool CKesuD::reloadFrom(std::vector<std::string>& lines) {
    // Every line of this reload goes to the service log and to the outcome -reload shows.
    const auto note = [&](const std::string& line) {
        m_log.write(line);
        lines.push_back(oneLine(line));
    };
    note("reload - reading the configuration again");
    const auto refuse = [&](const std::string& why) {
        // One line, also for a reason that spans several (a port in use): each line break and the
        // indentation after it become one space, a trailing one nothing.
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
        const std::string line = "reload refused - " + joined + "; the configuration in force stays";
        note(line);
        toSyslog(systemlog::Severity::Error, line);
        return false;
    };

    CKesuDConfig fresh;
    // What reading the files remarks on was said when the service started; the check's findings are this reload's.
    const Findings findings = fresh.loadConfig(m_serviceName, m_configPath);
    for (const std::string& line : printedLines(findings, false))
        if (!line.empty()) note("reload - " + line);
    if (hasErrors(findings)) {
        const std::string errors = errorsOf(findings);
        return refuse("the configuration has errors" + (errors.empty() ? std::string() : ": " + errors));
    }
    if (const std::optional<std::string> change = restartOnlyChange(m_configInfo, fresh)) return refuse(*change);

    ServiceSettings settings;
    AdmissionSettings admission;
    try {
        settings = serviceSettingsFrom(fresh);
        admission = admissionSettingsFrom(fresh);
    } catch (const std::exception& e) {
        return refuse(e.what());
    }

    SslCtxPtr tls;
    try {
        tls = createServerContext(tlsSettingsFrom(fresh));
    } catch (const std::exception& e) {
        return refuse(std::string("can't initialize SSL: ") + e.what());
    }
    UniqueFd listener;
    std::string listening;
    if (settings.port != m_settings.port || settings.listenAddress != m_settings.listenAddress) {
        const bool samePort = settings.portNumber == m_settings.portNumber;
        try {
            listener = openListener(settings, &listening, samePort ? m_listenerSocket.get() : -1);
        } catch (const std::exception& e) {
            return refuse(std::string("can't listen on the new port: ") + e.what());
        }
        if (!setNonBlocking(listener.get()))
            return refuse(std::string("can't make the new listener non-blocking: ") + std::strerror(errno));
    }

    const bool backlogChanged = settings.listenBacklog != m_settings.listenBacklog;
    const int backlog = listenBacklog(settings.listenBacklog);

    // Everything is ready: from here on nothing can fail.
    const bool syslogWas = m_settings.syslog;
    m_configInfo = std::move(fresh);
    m_settings = std::move(settings);
    m_SSLDefaults = std::move(tls);
    if (listener) {
        m_listenerSocket = std::move(listener);
    } else if (backlogChanged) {
        // Listening again on the same socket only sets its backlog; should the
        // system refuse, the socket listens on with the backlog it had.
        (void)::listen(m_listenerSocket.get(), backlog);
    }
    readLoginSettings();
    if (m_pending) m_pending->configure(admission, m_settings.proxyFrom, m_negotiationSettings.handshakeSeconds);
    const bool syslogNow = m_settings.syslog;
    if (syslogNow && !syslogWas) systemlog::open("ukesud");

    std::ostringstream listing;
    listing << m_configInfo;
    if (m_log.isOpen()) writeAll(m_log.fd(), listing.str());
    dumpStatus(0);
    if (!listening.empty()) note("reload - listening address " + listening);
    note("reload complete - listening on port " + m_settings.port);
    toSyslog(systemlog::Severity::Notice, "reloaded, servicing port " + m_settings.port);
    if (syslogWas && !syslogNow) systemlog::close();
    return true;
}
