#include "daemon/connection.h"

#include <stdio_ext.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory_resource>

#include "daemon/login_session.h"
#include "daemon/login_summary.h"
#include "daemon/metrics_page.h"
#include "daemon/pending_logins.h"
#include "daemon/status_page.h"
#include "engine/start_engine.h"
#include "net/http_request.h"
#include "net/negotiate.h"
#include "net/peer_address.h"
#include "net/proxy_header.h"
#include "net/replies.h"
#include "net/status_access.h"
#include "util/http_response.h"
#include "util/arena.h"
#include "util/local_clock.h"
#include "util/login_path.h"
#include "util/metrics_text.h"
#include "util/process_title.h"
#include "util/signal_handlers.h"
#include "util/system_log.h"
#include "util/text.h"
#include "util/wipe.h"

namespace {

// The arena of a connection process and its buffer, in pages the listener writes once
// at its start (the first, where the arena keeps its place) or never.
struct alignas(4096) ConnectionMemory {
    Arena arena{buffer, sizeof buffer};
    char buffer[256 * 1024];
};
ConnectionMemory connectionMemory;

// The handshake alarm interrupts a blocked call; that it rang tells a login
// abandoned at the time-out from one the client broke off.
volatile std::sig_atomic_t alarmRang = 0;
void noteAlarm(int) { alarmRang = 1; }

LOGIN_PATH void reportEnd(const LoginService& service, LoginEnd end) {
    if (service.phase) service.phase->ended(end);
}

// The login exchange's settings: the listener's, read with the configuration, or
// read now (into `own`) for a caller that has none.
LOGIN_PATH const NegotiationSettings& negotiationOf(const LoginService& service, std::optional<NegotiationSettings>& own) {
    if (service.negotiation != nullptr) return *service.negotiation;
    if (!own) own = negotiationSettingsFrom(service.config);
    return *own;
}

// The exit status of a connection whose login was abandoned.
constexpr int kAbandoned = 255;

// What a client is told when the caps on running engines refuse its login.
constexpr const char* kEngineCapRefusal = "Too many sessions running - try again later";

// PAM's modules may retry a call that the alarm interrupts (a directory client
// waiting for its server does), so while they run the alarm ends the login
// itself: the listener hears of it, the service log gets a line, and the process
// ends. Only system calls here, on what was set before PAM was called.
LoginPhaseReport* phaseAtDeadline = nullptr;
int logAtDeadline = -1;
constexpr char kPamDeadlineLine[] = "PAM did not finish within HandshakeTimeout: login abandoned\n";
void abandonAtDeadline(int) {
    alarmRang = 1;
    if (phaseAtDeadline != nullptr) phaseAtDeadline->ended(LoginEnd::TimedOut);
    if (logAtDeadline >= 0 && ::write(logAtDeadline, kPamDeadlineLine, sizeof kPamDeadlineLine - 1) < 0) {
        // Nothing more can be done about a lost line.
    }
    _exit(kAbandoned);
}

// The alarm's rule while PAM runs, for as long as it lives; nothing for the other methods.
class PamDeadline {
public:
    PamDeadline(const LoginService& service, bool pam) : m_active(pam) {
        if (!m_active) return;
        phaseAtDeadline = service.phase;
        logAtDeadline = service.log.fd();
        signals::install(SIGALRM, abandonAtDeadline, 0, &m_previous);
        // The time ran out in between: PAM would have no limit left.
        if (alarmRang) abandonAtDeadline(SIGALRM);
    }
    ~PamDeadline() {
        if (m_active) signals::restore(SIGALRM, m_previous);
    }
    PamDeadline(const PamDeadline&) = delete;
    PamDeadline& operator=(const PamDeadline&) = delete;

private:
    bool m_active;
    struct sigaction m_previous {};
};

}  // namespace

LOGIN_PATH void deliverVerdict(ServiceLog& log, LoginCounter& logins, CSocket& socket, const AuthVerdict& verdict,
                    Transport transport) {
    if (verdict.outcome == AuthVerdict::Outcome::Accepted) logins.accept(transport);
    if (verdict.outcome == AuthVerdict::Outcome::Refused) logins.refuse(LoginRefusal::Authentication, transport);
    // The verdict's lines in one write.
    std::pmr::string lines;
    for (const std::string& line : verdict.logLines) lines.append(line).append(1, '\n');
    if (!lines.empty()) log.writeText(lines);
    switch (verdict.outcome) {
        case AuthVerdict::Outcome::Accepted: sendAcceptance(socket); break;
        case AuthVerdict::Outcome::Refused: sendRefusal(socket, verdict.reply); break;
        case AuthVerdict::Outcome::Abandoned: break;
    }
}

namespace {

// A balancer's connection: the client its PROXY header names.
[[gnu::noinline]] std::optional<Endpoint> proxiedClient(const LoginService& service, CSocket& socket,
                                                        const Endpoint& peer) {
    setProcessTitle("reading PROXY header");
    const ProxyScan scan = readProxyHeader(socket);
    if (scan.state != ProxyScan::State::Complete) {
        service.log.line() << "PROXY header from " << endpointText(peer) << " refused - " << scan.problem;
        return std::nullopt;
    }
    const ProxyHeader& header = scan.header;
    // A health check, or a connection the header cannot describe: the balancer is the client.
    const Endpoint client = header.kind == ProxyHeader::Kind::Relayed ? header.source : peer;
    // Only now does the listener learn whose connection it is, and it may still refuse the client
    // (its own cap or penalty); it logs that, once per client and interval.
    if (service.phase && !service.phase->clientIs(client.address)) return std::nullopt;
    const char* kind = header.kind == ProxyHeader::Kind::Relayed ? ""
                       : header.kind == ProxyHeader::Kind::Local ? " LOCAL"
                                                                  : " UNKNOWN";
    service.log.line() << "PROXY v" << header.version << kind << " header from " << endpointText(peer);
    return client;
}

}  // namespace

LOGIN_PATH std::optional<Endpoint> identifyClient(const LoginService& service, CSocket& socket, const Endpoint& peer) {
    if (service.proxyFrom == nullptr || !service.proxyFrom->contains(peer.address)) return peer;
    return proxiedClient(service, socket, peer);
}

namespace {

// The status page, the figures or a method the page does not serve: not a login.
// `viewer` is whoever the connection is from, the balancer's client where there is one; `from` its text.
[[gnu::cold]] int serveHttpRequest(const LoginService& service, CSocket& socket, const NegotiationSettings& exchange,
                                   const Negotiation& negotiation, const std::optional<Endpoint>& viewer,
                                   std::string_view from) {
    reportEnd(service, LoginEnd::Ended);
    if (negotiation.outcome == Negotiated::StatusPage || negotiation.outcome == Negotiated::Metrics) {
        if (!mayViewStatus(exchange.statusViewers, viewer ? std::optional(viewer->address) : std::nullopt)) {
            service.log.writeParts({"HTTP request from ", from, " refused - not in StatusPageFrom"});
            handleHTTP(socket, forbiddenResponse());
            return 0;
        }
    }
    if (negotiation.outcome == Negotiated::StatusPage) {
        std::vector<std::pair<std::string, std::string>> rows;
        if (service.admission) rows = service.admission->statusRows(std::time(nullptr));
        const std::string page = statusPageResponse(service.serviceName, service.config, service.logins, rows);
        handleHTTP(socket, negotiation.headOnly ? responseHead(page) : page);
    } else if (negotiation.outcome == Negotiated::Metrics) {
        const std::string figures = metricsResponse(loginServiceMetrics(service.serviceName, service.logins));
        handleHTTP(socket, negotiation.headOnly ? responseHead(figures) : figures);
    } else {
        handleHTTP(socket, methodNotAllowedResponse());
    }
    return 0;
}

// A PAM login's session around its engine: opened before the start, closed once the engine has ended.
[[gnu::noinline]] int servePamSession(const LoginService& service, CSocket& socket, const EngineStarter& start,
                                      tmnet_login_blk& login, LaunchPlan& plan, LaunchSettings& settings,
                                      PamTransaction& session, const NegotiationSettings& exchange) {
    bool opened;
    {
        const PamDeadline deadline(service, true);
        opened = openLoginSession(session, plan, settings, service.log);
    }
    // The password has done its work: this process may now live as long as the engine.
    wipe(login.login_passwd, sizeof login.login_passwd);
    if (!opened) {
        service.logins.engineStartFailed();
        if (service.phase) service.phase->close();
        return 0;
    }
    const bool started = start(plan, socket);
    if (!started) service.logins.engineStartFailed();
    if (service.phase) service.phase->close();
    // The connection is the engine's: this process keeps nothing of it, nor the handshake's time limit.
    socket.Close();
    ::alarm(0);
    if (started && plan.enginePid > 0) {
        setProcessTitle(("session of engine " + std::to_string(plan.enginePid)).c_str());
        waitForEngine(plan.enginePid);
    }
    // Closing gets the handshake's time again: a module that hangs cannot keep this process for ever.
    alarmRang = 0;
    ::alarm(exchange.handshakeSeconds);
    {
        const PamDeadline deadline(service, true);
        closeLoginSession(session, service.log);
    }
    ::alarm(0);
    return 0;
}

}  // namespace

LOGIN_PATH int serveLogin(const LoginService& service, CSocket& socket, const EngineStarter& start,
               const std::optional<Endpoint>& client) {
    tmnet_login_blk login;
    // This process's copy of the password goes on every way out.
    Wiper wipePassword(login.login_passwd, sizeof login.login_passwd);
    std::memset(&login, 0, sizeof login);

    LoginSummary summary;
    summary.service = service.serviceName;
    summary.client = client ? client : peerEndpointOf(socket.getSocket());
    summary.method = service.auth.method;
    char from[kPeerTextSize];
    const std::string_view fromText = peerText(summary.client, from);
    service.log.writeParts({"connection from ", fromText});

    // Only a login block the service refused is a login (a connection that broke off
    // before one came is not); it is counted before the client holds the refusal, as a
    // verdict is, so that the figures the client may ask for next include it.
    const auto countRefusal = [&](KindRefusal why, bool tls) {
        const LoginRefusal reason =
            why == KindRefusal::TlsRequired ? LoginRefusal::TlsRequired : LoginRefusal::LoginKindDisabled;
        service.logins.refuse(reason, tls ? Transport::Tls : Transport::Plain);
        // Charged, like every end, before the client holds its answer and can come back.
        reportEnd(service, LoginEnd::Ended);
    };
    std::optional<NegotiationSettings> ownExchange;
    const NegotiationSettings& exchange = negotiationOf(service, ownExchange);
    const Negotiation negotiation = negotiateLogin(exchange, service.tls, service.log, socket, login, countRefusal);
    summary.user = loginView(login.login_user);
    summary.tls = negotiation.sslType == SSL_REQUIRE_SSL;
    const Transport transport = summary.tls ? Transport::Tls : Transport::Plain;
    if (negotiation.outcome != Negotiated::Login && negotiation.outcome != Negotiated::Ended)
        return serveHttpRequest(service, socket, exchange, negotiation, summary.client, fromText);
    if (negotiation.outcome != Negotiated::Login) {
        reportEnd(service, negotiation.refusal.empty() && alarmRang ? LoginEnd::TimedOut : LoginEnd::Ended);
        if (!negotiation.refusal.empty()) {
            summary.refusal = negotiation.refusal;
            reportLogin(summary);
        }
        return 0;
    }

    setProcessTitle("authenticating client");
    const bool pam = service.auth.method == AuthSettings::Method::Pam;
    AuthVerdict verdict;
    {
        const PamDeadline deadline(service, pam);
        // Only PAM's modules judge the client's address.
        char host[kInetAddressTextSize];
        const std::string_view hostText = pam && summary.client
                                              ? std::string_view(host, formatInetAddress(summary.client->address, host))
                                              : std::string_view();
        verdict = authenticate(service.auth, login, hostText);
    }
    // An engine is a process whatever checked the password (under Kesu-User the
    // engine itself does): the listener's caps on running engines decide before
    // the client hears that its login was accepted.
    if (verdict.accepted() && service.phase && !service.phase->mayStartEngine()) {
        service.logins.refuse(LoginRefusal::EngineCap, transport);
        reportEnd(service, LoginEnd::Ended);
        service.log.write("too many engines running - login refused");
        sendRefusal(socket, kEngineCapRefusal);
        summary.refusal = kEngineCapRefusal;
        reportLogin(summary);
        return 0;
    }
    // How a login ended reaches the listener before the client holds its verdict:
    // a client that comes straight back after a failure meets its penalty.
    if (verdict.outcome == AuthVerdict::Outcome::Refused)
        reportEnd(service, alarmRang ? LoginEnd::TimedOut : LoginEnd::AuthFailed);
    if (verdict.outcome == AuthVerdict::Outcome::Abandoned)
        reportEnd(service, alarmRang ? LoginEnd::TimedOut : LoginEnd::Ended);
    if (verdict.accepted()) reportEnd(service, LoginEnd::LoggedIn);
    deliverVerdict(service.log, service.logins, socket, verdict, transport);
    summary.accepted = verdict.accepted();
    if (!summary.accepted) summary.refusal = verdict.logLines.empty() ? verdict.reply : verdict.logLines.back();
    reportLogin(summary);
    if (verdict.outcome == AuthVerdict::Outcome::Abandoned) return kAbandoned;
    if (!verdict.accepted()) return 0;

    setProcessTitle("starting engine");
    std::optional<LaunchSettings> ownSettings;
    if (service.launch == nullptr) ownSettings = launchSettingsFrom(service.config);
    LaunchSettings& settings = service.launch != nullptr ? *service.launch : *ownSettings;
    LaunchPlan plan = planLaunch(settings, login, verdict, negotiation.sslType, socket.getSocket());
    if (!verdict.pam) {
        if (!start(plan, socket)) service.logins.engineStartFailed();
        // Started (the listener has its watch) or not: the line has nothing more to say.
        if (service.phase) service.phase->close();
        return 0;
    }

    return servePamSession(service, socket, start, login, plan, settings, *verdict.pam, exchange);
}

void prepareConnectionMemory() { std::pmr::set_default_resource(&connectionMemory.arena); }

LOGIN_PATH void serveConnection(const LoginService& service, int clientSocket, const Endpoint& peer,
                     const sigset_t& servingMask, std::chrono::steady_clock::time_point acceptedAt) {
    // What the login builds lies in the arena's pages, which copy nothing of the listener's heap.
    connectionMemory.arena.arm();
    // The alarm counts from the accept: what the connection spent held before its first byte is gone.
    struct sigaction previous {};
    signals::install(SIGALRM, noteAlarm, 0, &previous);
    std::optional<NegotiationSettings> ownExchange;
    if (const unsigned seconds = negotiationOf(service, ownExchange).handshakeSeconds; seconds != 0) {
        const auto spent = steadyNow() - acceptedAt;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(seconds) - spent);
        if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000);
        timer.it_value.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        // A timer of this size and a mask the listener served with are never refused.
        (void)::setitimer(ITIMER_REAL, &timer, nullptr);
    }
    (void)::sigprocmask(SIG_SETMASK, &servingMask, nullptr);

    int status = 0;
    try {
        CSocket socket(clientSocket);
        if (const std::optional<Endpoint> client = identifyClient(service, socket, peer))
            status = serveLogin(
                service, socket,
                [&](LaunchPlan& plan, CSocket& connection) {
                    return startEngine(plan, connection, service.log, [&](UniqueFd engine) {
                        if (service.phase) service.phase->engineStarted(std::move(engine));
                    });
                },
                client);
    } catch (const std::exception& e) {
        service.log.line() << "Error - " << e.what();
        systemlog::daemonEvent(systemlog::Severity::Error, "service " + service.serviceName + ": " + e.what());
    }

    // Every way out that has not said how the login ended: the connection just ended.
    if (service.phase) service.phase->ended(alarmRang ? LoginEnd::TimedOut : LoginEnd::Ended);
    signals::restore(SIGALRM, previous);
    ::alarm(0);
    // Leave without the exit handlers: they would free the TLS library's and every
    // other global state, touching (and so copying) most of the heap this process
    // shares with the listener, which made this exit dearer than the whole login.
    // Everything this process writes goes out unbuffered or is flushed here: only
    // the standard streams (with which the C++ ones are synchronised) are ever
    // written through stdio, and one with nothing pending is left untouched.
    if (__fpending(stdout) != 0) std::fflush(stdout);
    if (__fpending(stderr) != 0) std::fflush(stderr);
    _exit(status);
}
