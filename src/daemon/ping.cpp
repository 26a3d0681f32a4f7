// The status query, as init scripts run it for their status action.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "config/config.h"
#include "config/helpers.h"
#include "config/unique_fd.h"
#include "daemon/dispatch.h"

namespace {

// The decimal process ID at the start of the file (after white space), or 0
// when there is none. Only a value that names a single process is returned:
// zero, negative and out-of-range values would make kill() address a process
// group or every process.
pid_t readPid(int fd) {
    char text[64];
    size_t used = 0;
    while (used < sizeof text - 1) {
        ssize_t n = ::read(fd, text + used, sizeof text - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    text[used] = '\0';
    const char* p = text;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(p, &end, 10);
    if (errno == ERANGE || value <= 0 || value > INT_MAX) return 0;
    return static_cast<pid_t>(value);
}

// The running service keeps an exclusive lock on its PID file for its whole
// life, so a file that nobody holds locked was left behind by a dead service
// and its number may by now belong to an unrelated process.
bool heldByService(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    // Only a conflicting lock proves anything; otherwise let the probe decide.
    return true;
}

[[noreturn]] void crashed(const std::string& pidFileName) {
    std::cerr << "crashed and burned, I'll try to remove the pid file (" << pidFileName << ")" << std::endl;
    ::unlink(pidFileName.c_str());
    std::exit(1);
}

}  // namespace

void pingService(const char* argv0, const char* servicePath) {
    std::string path(servicePath ? servicePath : "");
    if (path.find("-name=") != std::string::npos) path = path.substr(path.find('=') + 1);

    std::string serviceName;
    std::string serviceDirectory;
    moveToServiceDirectory(path.c_str(), serviceName, serviceDirectory);

    const std::string pidFileName = "/var/run/" + serviceName + ".pid";
    UniqueFd pidFile(::open(pidFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!pidFile) {
        std::cerr << "not running" << std::endl;
        std::exit(3);
    }

    const pid_t pid = readPid(pidFile.get());
    if (pid == 0) std::exit(0);

    if (!heldByService(pidFile.get())) crashed(pidFileName);

    if (::kill(pid, 0) == 0) {
        CKesuDConfig config;
        if (config.loadConfig(serviceName, argv0 ? argv0 : "", true))
            std::cerr << "up and running (process " << pid << " servicing port " << config["SockPort"] << ")"
                      << std::endl;
        else
            std::cerr << "up and running (process " << pid << ")" << std::endl;
        std::exit(0);
    }
    if (errno == ESRCH) crashed(pidFileName);

    std::cerr << "sorry, you don't have enough karma to ping this service" << std::endl;
    std::cerr << "go do something nice for someone and then try again" << std::endl;
    std::exit(4);
}
