// The login service's listening socket, its accept loop and the process that
// serves one connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "config/helpers.h"
#include "daemon/ps_display.h"
#include "daemon/service_totals.h"
#include "daemon/ukesud.h"
#include "engine/account_warmup.h"

namespace {

// The handshake alarm only has to interrupt a blocked call.
void sig_trap(int) {}

std::string systemError() { return std::strerror(errno); }

void pauseBriefly() {
    struct timespec pause {0, 100 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

unsigned handshakeSeconds(const std::string& value) {
    unsigned long seconds = std::strtoul(value.c_str(), nullptr, 10);
    return seconds > UINT_MAX ? UINT_MAX : static_cast<unsigned>(seconds);
}

// Everything a connection gets, in a process of its own; never returns.
[[noreturn]] void serveConnection(CKesuD& service, int clientSocket, const sigset_t& servingMask) {
    // The alarm counts from the accept, which the listener has just done.
    struct sigaction trap {}, previous {};
    trap.sa_handler = sig_trap;
    sigemptyset(&trap.sa_mask);
    trap.sa_flags = 0;
    ::sigaction(SIGALRM, &trap, &previous);
    ::alarm(handshakeSeconds(service.m_configInfo["HandshakeTimeout"]));
    ::sigprocmask(SIG_SETMASK, &servingMask, nullptr);

    // Neither the listener nor the PID file lock belongs to this connection.
    ::close(service.m_listenerSocket);
    service.m_listenerSocket = -1;
    service.m_pidFile.reset();

    service.m_clientSocket = clientSocket;
    try {
        service.negotiateLogin();
    } catch (const std::exception& e) {
        service.m_log.line() << "Error - " << e.what();
    } catch (...) {
        // An error already reported through ErrorHandler; the connection just ends.
    }
    if (service.m_clientSocket >= 0) {
        ::close(service.m_clientSocket);
        service.m_clientSocket = -1;
    }

    ::sigaction(SIGALRM, &previous, nullptr);
    ::alarm(0);
    // Leave without the exit handlers: they would free the TLS library's and every
    // other global state, touching (and so copying) most of the heap this process
    // shares with the listener, which made this exit dearer than the whole login.
    // Everything this process writes goes out unbuffered or is flushed here.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

bool CKesuD::createListener() {
    m_listenerSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenerSocket < 0) throw std::runtime_error("Can't create listener socket: " + systemError());

    const std::string port = m_configInfo["SockPort"];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(static_cast<unsigned long>(std::atol(port.c_str()))));

    int one = 1;
    ::setsockopt(m_listenerSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    if (::bind(m_listenerSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EADDRINUSE)
            throw std::runtime_error("Port " + port + " is being used by another process,\n" +
                                     "  the command 'netstat -anp | grep " + port +
                                     "' may help identify the culprit\n");
        throw std::runtime_error("Can't bind listener socket to requested port (" + port + ")");
    }
    ::listen(m_listenerSocket, 100);
    m_log.line() << "createListener complete - listening on port " << port;
    return true;
}

void CKesuD::handleClients() {
    m_log.write("handleClients - starting");
    beginServing();

    // The totals must exist before the first connection process is forked.
    if (m_totals == nullptr) m_totals = createServiceTotals();
    // The listener must never block on a client: a connection that vanishes
    // between the wakeup and the accept only costs one pass.
    int flags = ::fcntl(m_listenerSocket, F_GETFL);
    if (flags >= 0) ::fcntl(m_listenerSocket, F_SETFL, flags | O_NONBLOCK);
    warmAccountLookups();
    const std::string method = m_configInfo["AuthenticationMethod"];
    if (!icmp(method, "HT-User", 7) && !icmp(method, "Kesu-User")) chooseAccountDummyHash();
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
    ::sigprocmask(SIG_BLOCK, &serviceSignals, &servingMask);
    sigset_t waitMask = servingMask;
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGUSR1);

    struct MaskRestorer {
        const sigset_t& mask;
        ~MaskRestorer() { ::sigprocmask(SIG_SETMASK, &mask, nullptr); }
    } restoreMask{servingMask};

    for (;;) {
        if (m_forceShutdown) return;
        if (m_statusRequested) {
            m_statusRequested = 0;
            dumpStatus(SIGINT);
        }
        // A rotation request means nothing to a login service.
        m_forceLogRotate = 0;

        m_log.write("handleClients - waiting");
        set_ps_display("waiting for a client");

        struct pollfd listener {m_listenerSocket, POLLIN, 0};
        int ready = ::ppoll(&listener, 1, nullptr, &waitMask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            m_log.write("handleClients - select() failed");
            throw std::runtime_error("select() failed " + systemError());
        }
        if (ready == 0 || (listener.revents & POLLIN) == 0) {
            m_log.write("handleClients - select() returned nonsense");
            throw std::runtime_error("select() returned nonsense: " + systemError());
        }

        int clientSocket = ::accept(m_listenerSocket, nullptr, nullptr);
        if (clientSocket < 0) {
            int err = errno;
            // Gone before we took it: nothing to report.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            ErrorHandler("accept failed to complete", true, false, err);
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
        if (child == 0) serveConnection(*this, clientSocket, servingMask);
        ::close(clientSocket);
    }
}

void CKesuD::configureClientSocket(SOCKET clientSocket) {
    int one = 1;
    if (icmp(m_configInfo["TCPNoDelay"], "true"))
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (icmp(m_configInfo["TCPEnableKeepAlive"], "true")) {
        int idle = 300, interval = 60, count = 8;
        const std::string& idleText = m_configInfo["TCPKeepIdle"];
        const std::string& intervalText = m_configInfo["TCPKeepInterval"];
        const std::string& countText = m_configInfo["TCPKeepCount"];
        if (!idleText.empty()) idle = std::atoi(idleText.c_str());
        if (!intervalText.empty()) interval = std::atoi(intervalText.c_str());
        if (!countText.empty()) count = std::atoi(countText.c_str());
        ::setsockopt(clientSocket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
}
