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
#include <iostream>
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

// What the configuration check writes for a person, captured for the service
// log: a detached service's standard error leads nowhere.
class CapturedErrors {
public:
    CapturedErrors() : m_previous(std::cerr.rdbuf(m_text.rdbuf())) {}
    ~CapturedErrors() { std::cerr.rdbuf(m_previous); }
    CapturedErrors(const CapturedErrors&) = delete;
    CapturedErrors& operator=(const CapturedErrors&) = delete;
    std::string text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::streambuf* m_previous;
};

// Properties whose change needs a restart: the kind of service, where its log
// lies, and whether it detaches.
constexpr const char* kFixedUntilRestart[] = {"ServiceType", "LogDirectory", "*Daemonize"};

// The check's reasons for refusing, one line each: the text of its "Error - "
// lines (and of the one that asks for an engine), without what continues them.
std::string errorsOf(const std::string& findings) {
    std::string errors;
    std::istringstream lines(findings);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Error - ", 0) == 0)
            line.erase(0, 8);
        else if (line.rfind("You must provide", 0) != 0)
            continue;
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
    bool loaded = false;
    std::string findings;
    {
        CapturedErrors captured;
        loaded = fresh.loadConfig(m_serviceName, m_configPath, true);
        findings = captured.text();
    }
    std::istringstream findingLines(findings);
    for (std::string line; std::getline(findingLines, line);)
        if (!line.empty()) note("reload - " + line);
    if (!loaded) {
        const std::string errors = errorsOf(findings);
        return refuse("the configuration has errors" + (errors.empty() ? std::string() : ": " + errors));
    }
    for (const char* key : kFixedUntilRestart)
        if (!icmp(fresh[key], m_configInfo[key]))
            return refuse(std::string(key) + " changes only with a restart (" + m_configInfo[key] + " in force, " +
                          fresh[key] + " in the file)");

    SslCtxPtr tls;
    try {
        tls = createServerContext(fresh);
    } catch (const std::exception& e) {
        return refuse(std::string("can't initialize SSL: ") + e.what());
    }
    UniqueFd listener;
    std::string listening;
    if (fresh["SockPort"] != m_configInfo["SockPort"] || fresh["ListenAddress"] != m_configInfo["ListenAddress"]) {
        const bool samePort = portValue(fresh["SockPort"]) == portValue(m_configInfo["SockPort"]);
        try {
            listener = openListener(fresh["SockPort"], fresh["ListenAddress"], fresh["ListenBacklog"], &listening,
                                    samePort ? m_listenerSocket.get() : -1);
        } catch (const std::exception& e) {
            return refuse(std::string("can't listen on the new port: ") + e.what());
        }
        const int flags = ::fcntl(listener.get(), F_GETFL);
        if (flags >= 0) ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
    }

    AdmissionSettings admission;
    try {
        admission = admissionSettingsFrom(fresh);
    } catch (const std::exception& e) {
        return refuse(e.what());
    }

    const bool backlogChanged = fresh["ListenBacklog"] != m_configInfo["ListenBacklog"];
    const int backlog = listenBacklog(fresh["ListenBacklog"]);

    // Everything is ready: from here on nothing can fail.
    const bool syslogWas = !icmp(m_configInfo["Syslog"], "false");
    m_configInfo = std::move(fresh);
    m_SSLDefaults = std::move(tls);
    if (listener) {
        m_listenerSocket = std::move(listener);
    } else if (backlogChanged) {
        // Listening again on the same socket only sets its backlog.
        ::listen(m_listenerSocket.get(), backlog);
    }
    readLoginSettings();
    if (m_pending) m_pending->configure(admission, m_proxyFrom, m_negotiationSettings.handshakeSeconds);
    const bool syslogNow = !icmp(m_configInfo["Syslog"], "false");
    if (syslogNow && !syslogWas) systemlog::open("ukesud");

    std::ostringstream listing;
    listing << m_configInfo;
    if (m_log.isOpen()) writeAll(m_log.fd(), listing.str());
    dumpStatus(0);
    if (!listening.empty()) note("reload - listening address " + listening);
    note("reload complete - listening on port " + m_configInfo["SockPort"]);
    toSyslog(systemlog::Severity::Notice, "reloaded, servicing port " + m_configInfo["SockPort"]);
    if (syslogWas && !syslogNow) systemlog::close();
    return true;
}
