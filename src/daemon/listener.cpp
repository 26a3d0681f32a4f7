// The login service's listening socket and its accept loop, which hands every
// connection to a process of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "config/typed_values.h"
#include "daemon/connection.h"
#include "daemon/ukesud.h"
#include "engine/account_warmup.h"
#include "net/listen_address.h"
#include "util/error.h"
#include "util/inet_address.h"
#include "util/ps_display.h"

namespace {

std::string systemError() { return std::strerror(errno); }

void pauseBriefly() {
    struct timespec pause {0, 100 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

}  // namespace

UniqueFd CKesuD::openListener(const std::string& port, const std::string& address, std::string* shown, int beside) {
    const ListenAddress where = resolveListenAddress(address, portValue(port));
    UniqueFd socket(::socket(where.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw Error("Can't create listener socket: " + systemError());

    int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (where.family() == AF_INET6) {
        // Said either way, so the host's default for new sockets decides nothing.
        int v6only = where.dualStack ? 0 : 1;
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }

    const auto bindAndListen = [&] {
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0) return 1;
        return ::listen(socket.get(), 100) != 0 ? 2 : 0;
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

void CKesuD::createListener() {
    const std::string& port = m_configInfo["SockPort"];
    std::string where;
    m_listenerSocket = openListener(port, m_configInfo["ListenAddress"], &where);
    m_log.line() << "createListener complete - listening on port " << port;
    m_log.line() << "createListener - listening address " << where;
}

void CKesuD::handleClients() {
    m_log.write("handleClients - starting");
    beginServing();

    // The totals must be shared before the first connection process is forked.
    m_logins.share();
    // The listener must never block on a client: a connection that vanishes
    // between the wakeup and the accept only costs one pass.
    int flags = ::fcntl(m_listenerSocket.get(), F_GETFL);
    if (flags >= 0) ::fcntl(m_listenerSocket.get(), F_SETFL, flags | O_NONBLOCK);
    warmAccountLookups();
    m_authSettings = authSettingsFrom(m_configInfo);
    m_launchSettings = launchSettingsFrom(m_configInfo);
    if (m_authSettings.method == AuthSettings::Method::OsUser) m_authSettings.accountDummyHash = chooseAccountDummyHash();
    m_proxyFrom = addressListValue(m_configInfo["ProxyProtocolFrom"]);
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

    for (;;) {
        if (m_requests.shutdown) return;
        if (m_requests.status) {
            m_requests.status = 0;
            dumpStatus(SIGINT);
        }
        // A rotation request means nothing to a login service.
        m_requests.rotateLog = 0;
        if (m_requests.reload) {
            m_requests.reload = 0;
            reloadConfiguration();
        }
        // A reload may have replaced the listener.
        const int listener = m_listenerSocket.get();

        m_log.write("handleClients - waiting");
        set_ps_display("waiting for a client");

        struct pollfd wait {listener, POLLIN, 0};
        int ready = ::ppoll(&wait, 1, nullptr, &waitMask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            m_log.write("handleClients - select() failed");
            throw Error("select() failed " + systemError());
        }
        if (ready == 0 || (wait.revents & POLLIN) == 0) {
            m_log.write("handleClients - select() returned nonsense");
            throw Error("select() returned nonsense: " + systemError());
        }

        sockaddr_storage peerAddress{};
        socklen_t peerLength = sizeof peerAddress;
        int clientSocket = ::accept(listener, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength);
        if (clientSocket < 0) {
            int err = errno;
            // Gone before we took it: nothing to report.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            ErrorHandler("accept failed to complete", err);
            // Out of descriptors or memory: the connection stays pending, so
            // do not spin on it.
            if (err != ECONNABORTED && err != EPROTO) pauseBriefly();
            continue;
        }

        // Only IPv4 and IPv6 reach a TCP listener.
        const Endpoint peer =
            endpointFrom(reinterpret_cast<const sockaddr*>(&peerAddress), peerLength).value_or(Endpoint{});

        // Every connection process inherits fixed identities that are up to date.
        m_launchSettings.accounts.refresh();
        pid_t child = ::fork();
        if (child < 0) {
            std::string reason = systemError();
            ::close(clientSocket);
            m_log.write("handleClients - select() fork() failed");
            m_log.write("select() - fork() failed: " + reason);
            pauseBriefly();
            continue;
        }
        if (child == 0) {
            const LoginService service{m_serviceName, m_configInfo, m_authSettings, m_SSLDefaults.get(), m_log,
                                       m_logins,      &m_proxyFrom,         &m_launchSettings};
            // Neither the listener nor the PID file lock belongs to this connection.
            m_listenerSocket.reset();
            m_pidFile.reset();
            serveConnection(service, clientSocket, peer, servingMask);
        }
        ::close(clientSocket);
    }
}
