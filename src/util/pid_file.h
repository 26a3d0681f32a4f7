// The PID file of a service, "/var/run/" + service name + ".pid": the running
// service's process ID, under an exclusive lock that the service holds for its
// whole life. A PID file that nobody holds locked was left behind by a service
// that has ended, and its number may by now belong to an unrelated process.
//
// The service writes it (recordPid), the status query and the stop action read
// and probe it (openPidFile, readPid, probePidLock, removePidFile).
#pragma once

#include <sys/types.h>

#include <string>

#include "util/unique_fd.h"

std::string pidFilePath(const std::string& serviceName);

// Opens `path`, takes the lock and writes this process's ID into it, truncating
// only once the lock is ours so that a live service's file stays intact. The
// file is opened without following a link and only when this user owns it.
// Invalid when any step fails; the lock lasts as long as the descriptor.
UniqueFd recordPid(const std::string& path);

enum class PidFileLinks { Follow, Refuse };

// Opens the file for reading (never blocking, never as a terminal); invalid with
// errno set when it cannot be opened.
UniqueFd openPidFile(const std::string& path, PidFileLinks links);

// The decimal process ID at the start of the file (after white space and an
// optional "+"), or 0 when there is none. Only a value that names a single
// process is returned: zero, negative and out-of-range values would make kill()
// address a process group or every process.
pid_t readPid(int fd);

enum class PidLock {
    Held,     // a service holds it: the process ID is that service's
    Free,     // nobody holds it: the file was left behind
    Unknown,  // the probe failed (errno says why)
};

// Probes the lock with a brief shared lock of its own.
PidLock probePidLock(int fd);

// Removes the file at `path` unless it has been replaced since `fd` was opened.
void removePidFile(const std::string& path, int fd);

// The service's own end: removes the file at `path` that `held` (from
// recordPid) opened, when it is still that file and still names this process.
void removeOwnPidFile(const std::string& path, int held);
