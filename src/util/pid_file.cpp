#include "util/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>

#include "util/safe_file.h"

namespace {

// A status query or a stop probes the lock with a brief shared lock; wait out
// such a probe (a few hundred milliseconds at most) rather than give up, but
// never wait on a live service that really holds the file.
bool lockForService(int fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return false;
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;  // held exclusively: a live service
        // Letting go of a shared lock cannot fail on a descriptor that holds one; a shortened pause only tries sooner.
        (void)::flock(fd, LOCK_UN);
        struct timespec pause {0, 20 * 1000 * 1000};
        (void)::nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace

std::string pidFilePath(const std::string& serviceName) { return "/var/run/" + serviceName + ".pid"; }

UniqueFd recordPid(const std::string& path) {
    UniqueFd file = openOwnedForWrite(path, false);
    const bool recorded = file && lockForService(file.get()) && ::ftruncate(file.get(), 0) == 0 &&
                          writeAll(file.get(), std::to_string(::getpid()));
    return recorded ? std::move(file) : UniqueFd();
}

UniqueFd openPidFile(const std::string& path, PidFileLinks links) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (links == PidFileLinks::Refuse) flags |= O_NOFOLLOW;
    return UniqueFd(::open(path.c_str(), flags));
}

pid_t readPid(int fd) {
    char text[64];
    size_t used = 0;
    while (used < sizeof text - 1) {
        // Reading at an explicit offset leaves the descriptor's own position alone; one byte of
        // the buffer is kept for the terminator.
        const ssize_t n = ::pread(fd, text + used, sizeof text - 1 - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    text[used] = '\0';
    const char* p = text;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    long long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p++ - '0');
        // Checked after each digit, so the next multiplication cannot overflow however long the
        // digits run: 2147483648 gives 0.
        if (value > INT_MAX) return 0;
    }
    return static_cast<pid_t>(value);
}

PidLock probePidLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            (void)::flock(fd, LOCK_UN);  // cannot fail on a descriptor that holds the lock
            return PidLock::Free;
        }
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? PidLock::Held : PidLock::Unknown;
    }
}

void removePidFile(const std::string& path, int fd) {
    struct stat opened {}, current {};
    // The path is examined without following a link, so a file opened through a symbolic link does
    // not match and the link stays.
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &current) != 0) return;
    if (opened.st_dev == current.st_dev && opened.st_ino == current.st_ino) ::unlink(path.c_str());
}

void removeOwnPidFile(const std::string& path, int held) {
    // The service's descriptor is open for writing only: its content is read afresh.
    const UniqueFd current = openPidFile(path, PidFileLinks::Refuse);
    if (current && readPid(current.get()) == ::getpid()) removePidFile(path, held);
}
