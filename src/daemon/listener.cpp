// The login listener's accept loop, which hands every connection to a process of its own.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "auth/pam_modules.h"
#include "config/admission_values.h"
#include "daemon/connection.h"
#include "daemon/listener_fds.h"
#include "daemon/login_listener.h"
#include "daemon/ukesud.h"
#include "engine/account_warmup.h"
#include "util/error.h"
#include "util/file_limit.h"
#include "util/inet_address.h"
#include "util/login_path.h"
#include "util/process_title.h"
#include "util/service_signals.h"
#include "util/system_log.h"
#include "util/wake_up.h"

namespace {

std::string systemError() { return std::strerror(errno); }

// Cut short by a signal, the pause only ends sooner.
void pauseBriefly() {
    struct timespec pause {0, 100 * 1000 * 1000};
    (void)::nanosleep(&pause, nullptr);
}

// Connections taken per wake-up: enough to keep up with a flood, few enough
// that the lines of processes in their login are heard in between.
constexpr int kAcceptBatch = 64;

// Open files for every connection the listener may hold, a line to every
// connection process in its login and a watch on every engine.
rlim_t filesWanted(const AdmissionSettings& settings) {
    return 1024 + rlim_t{settings.maxHeld} + settings.maxStartups.full + 65536;
}

}  // namespace

LoginListener::LoginListener(CKesuD& service, UniqueFd socket, SslCtxPtr tls)
    : m_service(service), m_socket(std::move(socket)), m_tls(std::move(tls)) {}

LoginListener::~LoginListener() = default;

void LoginListener::readLoginSettings() {
    warmAccountLookups();
    const CKesuDConfig& config = m_service.config();
    m_authSettings = authSettingsFrom(config);
    m_launchSettings = launchSettingsFrom(config);
    m_negotiationSettings = negotiationSettingsFrom(config);
    if (m_authSettings.method == AuthSettings::Method::OsUser) m_authSettings.accountDummyHash = chooseAccountDummyHash();
    // The library and the modules of the stack loaded once here, for every connection process
    // to find mapped; no PAM call is made here.
    if (m_authSettings.method == AuthSettings::Method::Pam) mapPamModules(m_authSettings.pamService);
}

void LoginListener::prepareServing() {
    ServiceLog& log = m_service.log();
    log.write("handleClients - starting");
    m_service.beginServing();

    // The totals must be shared before the first connection process is forked, and
    // the memory a connection process builds its login in prepared.
    m_logins.share();
    prepareConnectionMemory();
    // The listener must never block on a client: a connection that vanishes
    // between the wakeup and the accept only costs one pass.
    if (!setNonBlocking(m_socket.get())) throw Error("Can't make the listener non-blocking: " + systemError());
    readLoginSettings();
    const AdmissionSettings admission = admissionSettingsFrom(m_service.config());
    m_startFileLimit = raiseFileLimit(filesWanted(admission));
    const rlim_t files = fileLimit();
    listenerfds::chooseBase(files);
    m_pending = std::make_unique<PendingLogins>(log, m_logins, admission);
    // Half of what is left above the base for held connections, the rest for lines and engines.
    const size_t heldRoom = std::max<size_t>(64, (files - static_cast<rlim_t>(listenerfds::base())) / 2);
    m_pending->limitHeld(heldRoom);
    if (heldRoom < admission.maxHeld)
        m_service.warn("handleClients", "the open-file limit (" + std::to_string(files) + ") holds only " +
                                            std::to_string(heldRoom) +
                                            " connections before their first byte, not MaxHeldConnections (" +
                                            std::to_string(admission.maxHeld) + ")");
    m_pending->configure(admission, m_service.settings().proxyFrom, m_negotiationSettings.handshakeSeconds);
    // Nothing buffered may be written again by every connection process.
    std::cout.flush();
    std::fflush(nullptr);
}

bool LoginListener::answerRequests() {
    ServiceRequests& requests = m_service.requests();
    bool answered = false;
    if (requests.status) {
        requests.status = 0;
        m_service.dumpStatus();
        answered = true;
    }
    // A rotation request means nothing to a login service.
    if (requests.rotateLog) {
        requests.rotateLog = 0;
        answered = true;
    }
    if (requests.reload) {
        requests.reload = 0;
        reload();
        answered = true;
    }
    return answered;
}

void LoginListener::serve() {
    prepareServing();
    ServiceLog& log = m_service.log();
    const ServiceSignalMask signals;
    // The wait is announced when serving begins and after each request handled,
    // not after each connection: a flood must not write a line per connection.
    bool announce = true;
    for (;;) {
        if (m_service.requests().shutdown) return;
        if (answerRequests()) announce = true;

        WakeUp wake(PendingLogins::Clock::now());
        if (const int due = m_pending->summarise(std::time(nullptr)); due >= 0)
            wake.at(wake.now() + std::chrono::milliseconds(due));
        if (const int expiry = m_pending->nextExpiry(wake.now()); expiry >= 0)
            wake.at(wake.now() + std::chrono::milliseconds(expiry));
        if (announce) {
            log.write("handleClients - waiting");
            setProcessTitle("waiting for a client");
            announce = false;
        }

        // A reload may have replaced the listener.
        struct pollfd wait[3] = {{m_socket.get(), POLLIN, 0}, {m_pending->readyFd(), POLLIN, 0},
                                 {m_pending->heldReadyFd(), POLLIN, 0}};
        const int ready = ::ppoll(wait, 3, wake.timeout(), signals.waitMask());
        if (ready < 0) {
            if (errno == EINTR) continue;
            log.write("handleClients - select() failed");
            throw Error("select() failed " + systemError());
        }
        for (const pollfd& each : wait)
            if ((each.revents & (POLLERR | POLLNVAL)) != 0) {
                log.write("handleClients - select() returned nonsense");
                throw Error("select() returned nonsense: " + systemError());
            }
        // The lines first: processes that have finished their login make room.
        if (wait[1].revents != 0) m_pending->hear(std::time(nullptr));
        if ((wait[0].revents & POLLIN) != 0) acceptBatch();
        m_pending->expire(PendingLogins::Clock::now(), std::time(nullptr));
        if (wait[2].revents != 0 || (wait[0].revents & POLLIN) != 0 || m_pending->roomMade())
            startProcesses(signals.previous());
    }
}

void LoginListener::acceptBatch() {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        sockaddr_storage peerAddress{};
        socklen_t peerLength = sizeof peerAddress;
        int clientSocket =
            ::accept4(m_socket.get(), reinterpret_cast<sockaddr*>(&peerAddress), &peerLength, SOCK_CLOEXEC);
        const std::time_t now = std::time(nullptr);
        if (clientSocket < 0) {
            int err = errno;
            // Nothing more pending, or gone before we took it: nothing to report.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
            if (err == ECONNABORTED || err == EPROTO) continue;
            if (m_pending->failed("accept", now)) m_service.ErrorHandler("accept failed to complete", err);
            // Out of descriptors or memory: the connection stays pending, so do not spin on it.
            pauseBriefly();
            return;
        }
        // Only IPv4 and IPv6 reach a TCP listener.
        const Endpoint peer =
            endpointFrom(reinterpret_cast<const sockaddr*>(&peerAddress), peerLength).value_or(Endpoint{});
        // Held without a process until it speaks, or refused at once.
        m_pending->accepted(UniqueFd(clientSocket), peer, PendingLogins::Clock::now(), now);
    }
}

LOGIN_PATH void LoginListener::startProcesses(const sigset_t& servingMask) {
    ServiceLog& log = m_service.log();
    const std::time_t now = std::time(nullptr);
    // Every connection process formats its system-log time stamps from the zone read here.
    systemlog::keepClockCurrent(now);
    std::vector<HeldConnections::Held>& admitted = m_pending->spoken(now);
    for (HeldConnections::Held& held : admitted) {
        std::optional<loginphase::Ends> line = loginphase::open();
        if (!line) {
            const std::string reason = systemError();
            m_pending->notStarted(held);
            if (m_pending->failed("line", now))
                log.write("handleClients - no line to a connection process, the connection is closed: " + reason);
            continue;
        }

        // Connection processes inherit fixed identities that are up to date, looked at
        // again once a second at most: a process that finds the files changed since
        // looks them up itself before it plans its engine's start.
        if (now != m_accountsCheckedAt) {
            m_launchSettings.accounts.refresh();
            m_accountsCheckedAt = now;
        }
        pid_t child = ::fork();
        if (child < 0) {
            std::string reason = systemError();
            m_pending->notStarted(held);
            if (m_pending->failed("fork", now)) {
                log.write("handleClients - select() fork() failed");
                log.write("select() - fork() failed: " + reason);
            }
            pauseBriefly();
            continue;
        }
        if (child == 0) {
            // The connection and this process's end of its line come down below the
            // listener's parked descriptors, which all go at once. (Nothing here is ever
            // destroyed, so the held connection, on the listener's heap, is read, not written.)
            int clientSocket = held.socket.get();
            line->listenerEnd.reset();
            const int low = clientSocket >= listenerfds::base() ? listenerfds::unpark(clientSocket) : clientSocket;
            if (low >= 0) {
                clientSocket = low;
                listenerfds::closeParked();
            }
            // The engine inherits the limit the service started with: should the
            // system refuse it, the engine has the listener's higher one.
            if (m_startFileLimit) (void)::setrlimit(RLIMIT_NOFILE, &*m_startFileLimit);
            LoginPhaseReport report(std::move(line->processEnd));
            const LoginService service{m_service.serviceName(), m_service.config(), m_authSettings, m_tls.get(), log,
                                       m_logins, &m_service.settings().proxyFrom, &m_launchSettings,
                                       &m_negotiationSettings, &report, m_pending.get()};
            // Neither the listener nor the PID file lock belongs to this connection.
            m_socket.reset();
            m_service.leavePidFile();
            serveConnection(service, clientSocket, held.peer, servingMask, held.acceptedAt);
        }
        line->processEnd.reset();
        m_pending->track(child, std::move(line->listenerEnd), held);
    }
    // The listener's copies of the connections go now: each is its process's.
    admitted.clear();
}
