// The PID file: the service's process ID, under an exclusive lock held for the
// life of the service so that a PID file nobody holds is known to be stale.
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <iostream>
#include <string>

#include "config/safe_file.h"
#include "daemon/ukesud.h"

namespace {

// A status query or -stop probes the lock with a brief shared lock; wait out
// such a probe (a few hundred milliseconds at most) rather than give up, but
// never wait on a live service that really holds the file.
bool lockPidFile(int fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return false;
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;  // held exclusively: a live service
        ::flock(fd, LOCK_UN);
        struct timespec pause {0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace

void CKesuD::writePIDFile() {
    const std::string fileName = "/var/run/" + m_serviceName + ".pid";
    std::cerr << "Writing process ID to " << fileName << std::endl;

    // Truncate only once the lock is ours: a live service's file stays intact.
    UniqueFd file = openOwnedForWrite(fileName, false);
    bool recorded = file && lockPidFile(file.get()) && ::ftruncate(file.get(), 0) == 0 &&
                    writeAll(file.get(), std::to_string(::getpid()));
    if (!recorded) {
        std::cerr << "Can't record process ID - you won't be able to query this service" << std::endl;
        return;
    }
    m_pidFile = std::move(file);
}
