// Registering a service with the host's init system, and stopping it through its PID file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "config/helpers.h"
#include "config/unique_fd.h"
#include "install/init_host.h"
#include "install/install.h"
#include "install/run_tool.h"
#include "install/service_name.h"
#include "install/systemd_unit.h"
#include "install/term.h"

namespace {

// How long -stop waits for a signalled service to end.
constexpr std::chrono::seconds stopWait{20};
constexpr std::chrono::milliseconds stopPoll{50};

// The process ID at the start of the PID file (leading white space skipped), or 0.
pid_t readPid(int fd) {
    char buf[64] = {};
    ssize_t n;
    do {
        n = ::pread(fd, buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    const char* p = buf;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    long long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p++ - '0');
        if (value > INT_MAX) return 0;
    }
    return negative ? 0 : static_cast<pid_t>(value);
}

enum class LockState { Held, Free, Unknown };

// The running daemon holds an exclusive lock on its PID file for its whole life;
// a shared probe therefore tells a live PID file from one left behind.
LockState probeLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            return LockState::Free;
        }
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? LockState::Held : LockState::Unknown;
    }
}

// Removes the PID file unless it has been replaced since `fd` was opened.
void removePidFile(const std::string& pidFile, int fd) {
    struct stat opened {}, current {};
    if (::fstat(fd, &opened) != 0 || ::lstat(pidFile.c_str(), &current) != 0) return;
    if (opened.st_dev == current.st_dev && opened.st_ino == current.st_ino) ::unlink(pidFile.c_str());
}

bool waitUntilUnlocked(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + stopWait;
    while (probeLock(fd) == LockState::Held) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(stopPoll);
    }
    return true;
}

}  // namespace

void LinuxInstall::stopService(const char* servicePath, bool displayError) {
    std::string name, directory;
    moveToServiceDirectory(servicePath != nullptr ? servicePath : "", name, directory);
    if (!checkServiceName(name)) return;
    const std::string pidFile = "/var/run/" + name + ".pid";

    UniqueFd fd(::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (displayError) sayLine("doesn't seem to be running");
        return;
    }
    pid_t pid = readPid(fd.get());
    if (pid <= 0) {
        sayLine("someone messed up the contents of the " + pidFile + " file");
        return;
    }

    const std::string notRunning = "doesn't seem to be running, I'll try to remove the pid file (" + pidFile + ")";
    switch (probeLock(fd.get())) {
        case LockState::Held: break;
        case LockState::Free:
            // Left behind by a service that has ended; the number may now belong
            // to an unrelated process, which must not be signalled.
            if (displayError) sayLine(notRunning);
            removePidFile(pidFile, fd.get());
            return;
        case LockState::Unknown:
            sayLine("can't tell whether the process in " + pidFile + " is this service: " + std::strerror(errno));
            return;
    }

    if (::kill(pid, SIGTERM) != 0) {
        if (errno == ESRCH) {
            if (displayError) sayLine(notRunning);
            removePidFile(pidFile, fd.get());
        } else {
            sayLine("sorry, you don't have enough karma to stop this service");
        }
        return;
    }
    // Say "stopped" only once the service has ended, so that a start that
    // follows does not find the old instance still on its port.
    if (!waitUntilUnlocked(fd.get())) {
        sayLine("asked to stop, but still running after " + std::to_string(stopWait.count()) + " seconds");
        return;
    }
    removePidFile(pidFile, fd.get());
    sayLine("stopped");
}

void LinuxInstall::registerService() {
    const std::string S = m_values["ServiceName"];
    const std::string scriptName = getScriptName();

    if (isUpdateRcDHost())
        runTool({findUpdateRcD(), S, "defaults"});
    else
        runTool({chkconfigTool, "--level", "354", S, "on"});

    // The host's own libraries hand the script's commands below to systemd once the unit is known.
    if (isSystemdHost()) {
        const std::string systemctl = findSystemctl();
        const std::string program = m_progPath + m_progName;
        const std::string servicePath = (m_curDir ? std::string(m_curDir.get()) : std::string()) + S;
        if (!systemctl.empty()) installSystemdUnit(systemctl, S, m_values["SockPort"], program, servicePath);
    }

    if (m_lsbCompatible) {
        runTool({scriptName, "stop"}, ToolOutput::Discard);
        runTool({scriptName, "start"});
        runTool({scriptName, "status"});
    } else {
        runTool({serviceTool, S, "stop"}, ToolOutput::Discard);
        runTool({serviceTool, S, "start"});
        runTool({serviceTool, S, "status"});
    }
}
