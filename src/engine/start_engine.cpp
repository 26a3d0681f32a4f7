// Handing an authenticated connection to a new engine process.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "auth/login_text.h"
#include "config/helpers.h"
#include "daemon/ps_display.h"
#include "daemon/ukesud.h"

namespace {

void markCloseOnExec(unsigned first, unsigned last) {
    if (first > last) return;
    if (close_range(first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels without close_range: walk the open descriptors instead.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int dirFd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirFd) continue;
        if (fd >= static_cast<long>(first) && fd <= static_cast<long>(last))
            fcntl(static_cast<int>(fd), F_SETFD, fcntl(static_cast<int>(fd), F_GETFD) | FD_CLOEXEC);
    }
    closedir(dir);
}

// Only the standard streams and the connection reach the engine: the service
// log, the listener and anything else this process holds close at the exec.
void keepOnlyForEngine(int connection) {
    if (connection >= 3) {
        markCloseOnExec(3, static_cast<unsigned>(connection) - 1);
        markCloseOnExec(static_cast<unsigned>(connection) + 1, ~0U);
    } else {
        markCloseOnExec(3, ~0U);
    }
    const int flags = fcntl(connection, F_GETFD);
    if (flags >= 0) fcntl(connection, F_SETFD, flags & ~FD_CLOEXEC);
}

}  // namespace

void CKesuD::startEngine(tmnet_login_blk& netLogin, CSocket& socket, eSSLRequest sslType) {
    const SOCKET engineSocket = socket.getSocket();
    set_ps_display("starting engine");

    // The handshake alarm does not survive the fork, yet tearDownSSL below waits for the
    // client's close notification: what is left of the alarm bounds that wait too.
    unsigned handshakeLeft = 0;
    if (!icmp(m_configInfo["*DontForkEngine"], "true")) {
        handshakeLeft = alarm(0);
        alarm(handshakeLeft);
        const pid_t pid = fork();
        if (pid < 0) {
            m_log.write("startEngine = fork() failed");
            return;
        }
        if (pid > 0) return;
    }

    set_ps_display("engine initializing");
    const std::string sleepAfterFork = m_configInfo["*SleepAfterFork"];
    if (!sleepAfterFork.empty()) {
        std::cerr << getpid() << " sleeping" << std::endl;
        set_ps_display("engine sleeping");
        const int seconds = std::atoi(sleepAfterFork.c_str());
        if (seconds > 0) sleep(static_cast<unsigned>(seconds));
    }

    if (m_listenerSocket >= 0) {
        close(m_listenerSocket);
        m_listenerSocket = -1;
    }

    impersonateGroup(netLogin);
    impersonateUser();

    std::string password;
    getPassword(password, netLogin);
    char** environment = createEnv(loginText(netLogin.login_user), password, sslType);
    std::vector<char*> args;
    char** argv = createArgs(args, netLogin, engineSocket);

    const std::string mask = m_configInfo["Umask"];
    if (!mask.empty()) umask(static_cast<mode_t>(std::strtol(mask.c_str(), nullptr, 0)));

    const std::string executable = m_configInfo["KesuExecutable"];
    if (!isExecutableFile(executable)) m_log.line() << executable << " NOT executable";

    if (handshakeLeft > 0) alarm(handshakeLeft);
    socket.tearDownSSL();
    set_ps_display("here we go...");

    keepOnlyForEngine(engineSocket);
    // Without a fork the handshake alarm is still pending and would kill the engine.
    alarm(0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    execve(executable.c_str(), argv, environment);

    m_log.line() << "unable to start engine: " << strerror(errno);
    socket.Close();
}
