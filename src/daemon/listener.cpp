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
#include "util/error.h"
#include "util/ps_display.h"

namespace {

std::string systemError() { return std::strerror(errno); }

void pauseBriefly() {
    struct timespec pause {0, 100 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

}  // namespace

UniqueFd CKesuD::openListener(const std::string& port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw Error("Can't create listener socket: " + systemError());

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(portValue(port));

    int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EADDRINUSE)
            throw Error("Port " + port + " is being used by another process,\n" +
                        "  the command 'netstat -anp | grep " + port + "' may help identify the culprit\n");
        throw Error("Can't bind listener socket to requested port (" + port + ")");
    }
    ::listen(socket.get(), 100);
    return socket;
}

void CKesuD::createListener() {
    const std::string& port = m_configInfo["SockPort"];
    m_listenerSocket = openListener(port);
    m_log.line() << "createListener complete - listening on port " << port;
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
    if (m_authSettings.method == AuthSettings::Method::OsUser) m_authSettings.accountDummyHash = chooseAccountDummyHash();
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

        int clientSocket = ::accept(listener, nullptr, nullptr);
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
                                       m_logins};
            // Neither the listener nor the PID file lock belongs to this connection.
            m_listenerSocket.reset();
            m_pidFile.reset();
            serveConnection(service, clientSocket, servingMask);
        }
        ::close(clientSocket);
    }
}
