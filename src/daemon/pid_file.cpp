// The PID file: the service's process ID, under an exclusive lock held for the
// life of the service so that a PID file nobody holds is known to be stale.
#include <sys/file.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "config/safe_file.h"
#include "daemon/ukesud.h"

void CKesuD::writePIDFile() {
    const std::string fileName = "/var/run/" + m_serviceName + ".pid";
    std::cerr << "Writing process ID to " << fileName << std::endl;

    // Truncate only once the lock is ours: a live service's file stays intact.
    UniqueFd file = openOwnedForWrite(fileName, false);
    bool recorded = file && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && ::ftruncate(file.get(), 0) == 0 &&
                    writeAll(file.get(), std::to_string(::getpid()));
    if (!recorded) {
        std::cerr << "Can't record process ID - you won't be able to query this service" << std::endl;
        return;
    }
    m_pidFile = std::move(file);
}
