// The login service's listening socket and its accept loop, which hands every
// connection to a process of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include "config/admission_values.h"
#include "config/typed_values.h"
#include "daemon/connection.h"
#include "daemon/listener_fds.h"
#include "daemon/ukesud.h"
#include "engine/account_warmup.h"
#include "net/listen_address.h"
#include "util/error.h"
#include "util/inet_address.h"
#include "util/process_title.h"

namespace {

std::string systemError() { return std::strerror(errno); }

void pauseBriefly() {
    struct timespec pause {0, 100 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

// Connections taken per wake-up: enough to keep up with a flood, few enough
// that the lines of processes in their login are heard in between.
constexpr int kAcceptBatch = 64;

// Open files for every connection the listener may hold, a line to every
// connection process in its login and a watch on every engine: as many as the
// system lets the service have, raising the hard limit too where it may.
std::optional<rlimit> raiseFileLimit(const AdmissionSettings& settings) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const rlimit started = limit;
    rlim_t wanted = 1024 + rlim_t{settings.maxHeld} + settings.maxStartups.full + 65536;
    rlim_t ceiling = 0;
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    if (nrOpen >> ceiling && ceiling > 0) wanted = std::min(wanted, ceiling);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        rlimit raised{wanted, wanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return started;
    }
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_cur != started.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &limit);
    return started;
}

rlim_t fileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? (1u << 20) : limit.rlim_cur;
}

}  // namespace

UniqueFd CKesuD::openListener(const ServiceSettings& settings, std::string* shown, int beside) {
    const std::string& port = settings.port;
    const ListenAddress where = resolveListenAddress(settings.listenAddress, settings.portNumber);
    UniqueFd socket(::socket(where.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw Error("Can't create listener socket: " + systemError());

    int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (where.family() == AF_INET6) {
        // Said either way, so the host's default for new sockets decides nothing.
        int v6only = where.dualStack ? 0 : 1;
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }

    const int queue = listenBacklog(settings.listenBacklog);
    const auto bindAndListen = [&] {
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0) return 1;
        return ::listen(socket.get(), queue) != 0 ? 2 : 0;
    };
    int failed = bindAndListen();
    if (failed == 1 && errno == EADDRINUSE && beside >= 0) {
        // Our own listener on an overlapping address (every address before, one
        // of them now) is in the way: both allow sharing the port until the new
        // one listens and neither keeps it afterwards. Only a process of the
        // service's own user (root, which could take the port anyway) could
        // still join it later on this very address.
        const auto share = [&](int on) {
            ::setsockopt(beside, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        };
        share(1);
        failed = bindAndListen();
        const int error = errno;
        share(0);
        errno = error;
    }
    if (failed == 1) {
        if (errno == EADDRINUSE)
            throw Error("Port " + port + " is being used by another process,\n" +
                        "  the command 'netstat -anp | grep " + port + "' may help identify the culprit\n");
        throw Error("Can't bind listener socket to requested port (" + port + ") on " + where.text + ": " +
                    systemError());
    }
    if (failed == 2) throw Error("Can't listen on port " + port + " on " + where.text + ": " + systemError());
    if (shown) *shown = where.text + (where.dualStack ? " (IPv6 and IPv4)" : "");
    return socket;
}

int CKesuD::listenBacklog(std::optional<unsigned> value) {
    if (value) return static_cast<int>(*value);
    std::ifstream maximum("/proc/sys/net/core/somaxconn");
    int backlog = 0;
    if (maximum >> backlog && backlog > 0) return backlog;
    return 4096;
}

void CKesuD::createListener() {
    std::string where;
    m_listenerSocket = openListener(m_settings, &where);
    m_log.line() << "createListener complete - listening on port " << m_settings.port;
    m_log.line() << "createListener - listening address " << where;
}

void CKesuD::readLoginSettings() {
    warmAccountLookups();
    m_authSettings = authSettingsFrom(m_configInfo);
    m_launchSettings = launchSettingsFrom(m_configInfo);
    m_negotiationSettings = negotiationSettingsFrom(m_configInfo);
    if (m_authSettings.method == AuthSettings::Method::OsUser) m_authSettings.accountDummyHash = chooseAccountDummyHash();
}

void CKesuD::handleClients() {
    m_log.write("handleClients - starting");
    beginServing();

    // The totals must be shared before the first connection process is forked.
    m_logins.share();
    // The listener must never block on a client: a connection that vanishes
    // between the wakeup and the accept only costs one pass.
    if (!setNonBlocking(m_listenerSocket.get())) throw Error("Can't make the listener non-blocking: " + systemError());
    readLoginSettings();
    const AdmissionSettings admission = admissionSettingsFrom(m_configInfo);
    m_startFileLimit = raiseFileLimit(admission);
    const rlim_t files = fileLimit();
    listenerfds::chooseBase(files);
    m_pending = std::make_unique<PendingLogins>(m_log, m_logins);
    // Half of what is left above the base for held connections, the rest for lines and engines.
    const size_t heldRoom = std::max<size_t>(64, (files - static_cast<rlim_t>(listenerfds::base())) / 2);
    m_pending->limitHeld(heldRoom);
    if (heldRoom < admission.maxHeld)
        warn("handleClients", "the open-file limit (" + std::to_string(files) + ") holds only " +
                                  std::to_string(heldRoom) + " connections before their first byte, not MaxHeldConnections (" +
                                  std::to_string(admission.maxHeld) + ")");
    m_pending->configure(admission, m_settings.proxyFrom, m_negotiationSettings.handshakeSeconds);
    // Nothing buffered may be written again by every connection process.
    std::cout.flush();
    std::fflush(nullptr);

    // The service's signals are let in only during the wait, so a request that
    // arrives anywhere else is seen at the next wait instead of being missed.
    sigset_t serviceSignals, servingMask;
    sigemptyset(&serviceSignals);
    sigaddset(&serviceSignals, SIGTERM);
    sigaddset(&serviceSignals, SIGINT);
    sigaddset(&serviceSignals, SIGUSR1);
    sigaddset(&serviceSignals, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &serviceSignals, &servingMask);
    sigset_t waitMask = servingMask;
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGUSR1);
    sigdelset(&waitMask, SIGHUP);

    struct MaskRestorer {
        const sigset_t& mask;
        ~MaskRestorer() { ::sigprocmask(SIG_SETMASK, &mask, nullptr); }
    } restoreMask{servingMask};

    // The wait is announced when serving begins and after each request handled,
    // not after each connection: a flood must not write a line per connection.
    bool announce = true;
    for (;;) {
        if (m_requests.shutdown) return;
        if (m_requests.status) {
            m_requests.status = 0;
            dumpStatus(SIGINT);
            announce = true;
        }
        // A rotation request means nothing to a login service.
        if (m_requests.rotateLog) {
            m_requests.rotateLog = 0;
            announce = true;
        }
        if (m_requests.reload) {
            m_requests.reload = 0;
            reloadConfiguration();
            announce = true;
        }
        // A reload may have replaced the listener.
        const int listener = m_listenerSocket.get();

        int due = m_pending->summarise(std::time(nullptr));
        const int expiry = m_pending->nextExpiry(PendingLogins::Clock::now());
        if (expiry >= 0 && (due < 0 || expiry < due)) due = expiry;
        if (announce) {
            m_log.write("handleClients - waiting");
            setProcessTitle("waiting for a client");
            announce = false;
        }

        struct pollfd wait[3] = {{listener, POLLIN, 0}, {m_pending->readyFd(), POLLIN, 0},
                                 {m_pending->heldReadyFd(), POLLIN, 0}};
        struct timespec timeout {due / 1000, (due % 1000) * 1000L * 1000L};
        int ready = ::ppoll(wait, 3, due < 0 ? nullptr : &timeout, &waitMask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            m_log.write("handleClients - select() failed");
            throw Error("select() failed " + systemError());
        }
        for (const pollfd& each : wait)
            if ((each.revents & (POLLERR | POLLNVAL)) != 0) {
                m_log.write("handleClients - select() returned nonsense");
                throw Error("select() returned nonsense: " + systemError());
            }
        // The lines first: processes that have finished their login make room.
        if (wait[1].revents != 0) m_pending->hear(std::time(nullptr));
        if ((wait[0].revents & POLLIN) != 0) acceptBatch(listener);
        m_pending->expire(PendingLogins::Clock::now(), std::time(nullptr));
        if (wait[2].revents != 0 || (wait[0].revents & POLLIN) != 0 || m_pending->roomMade())
            startProcesses(servingMask);
    }
}

void CKesuD::acceptBatch(int listener) {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        sockaddr_storage peerAddress{};
        socklen_t peerLength = sizeof peerAddress;
        int clientSocket =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength, SOCK_CLOEXEC);
        const std::time_t now = std::time(nullptr);
        if (clientSocket < 0) {
            int err = errno;
            // Nothing more pending, or gone before we took it: nothing to report.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
            if (err == ECONNABORTED || err == EPROTO) continue;
            if (m_pending->failed("accept", now)) ErrorHandler("accept failed to complete", err);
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

void CKesuD::startProcesses(const sigset_t& servingMask) {
    const std::time_t now = std::time(nullptr);
    for (HeldConnections::Held& held : m_pending->spoken(now)) {
        std::optional<loginphase::Ends> line = loginphase::open();
        if (!line) {
            const std::string reason = systemError();
            m_pending->notStarted(held);
            if (m_pending->failed("line", now))
                m_log.write("handleClients - no line to a connection process, the connection is closed: " + reason);
            continue;
        }

        // Every connection process inherits fixed identities that are up to date.
        m_launchSettings.accounts.refresh();
        pid_t child = ::fork();
        if (child < 0) {
            std::string reason = systemError();
            m_pending->notStarted(held);
            if (m_pending->failed("fork", now)) {
                m_log.write("handleClients - select() fork() failed");
                m_log.write("select() - fork() failed: " + reason);
            }
            pauseBriefly();
            continue;
        }
        if (child == 0) {
            // The connection and this process's end of its line come down below the
            // listener's parked descriptors, which all go at once.
            int clientSocket = held.socket.release();
            line->listenerEnd.reset();
            const int low = clientSocket >= listenerfds::base() ? listenerfds::unpark(clientSocket) : clientSocket;
            if (low >= 0) {
                clientSocket = low;
                listenerfds::closeParked();
            }
            if (m_startFileLimit) ::setrlimit(RLIMIT_NOFILE, &*m_startFileLimit);
            LoginPhaseReport report(std::move(line->processEnd));
            const LoginService service{
                m_serviceName, m_configInfo, m_authSettings, m_SSLDefaults.get(), m_log, m_logins, &m_settings.proxyFrom,
                &m_launchSettings, &m_negotiationSettings, &report, m_pending.get()};
            // Neither the listener nor the PID file lock belongs to this connection.
            m_listenerSocket.reset();
            m_pidFile.reset();
            serveConnection(service, clientSocket, held.peer, servingMask, held.acceptedAt);
        }
        line->processEnd.reset();
        m_pending->track(child, std::move(line->listenerEnd), held);
    }
}
