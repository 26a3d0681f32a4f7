#include "daemon/detach.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "util/error.h"
#include "util/safe_file.h"

namespace {

// The one byte the detached service writes once it serves; the end of the pipe
// without it means the service has ended (its messages are on standard error).
bool waitUntilServing(int readyPipe) {
    char ready = 0;
    ssize_t got;
    do got = ::read(readyPipe, &ready, 1);
    while (got < 0 && errno == EINTR);
    return got == 1;
}

}  // namespace

bool Detachment::detach(const std::string& port, int& starterStatus) {
    // Nothing buffered may be written twice once there are two processes.
    std::cout.flush();
    std::fflush(nullptr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Error(std::string("Can't daemonize: ") + std::strerror(errno));
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    pid_t child = ::fork();
    if (child < 0) throw Error(std::string("Can't daemonize: ") + std::strerror(errno));
    if (child > 0) {
        writeEnd.reset();
        // What the starter says has nowhere else to go when its streams are gone.
        if (!waitUntilServing(readEnd.get())) {
            (void)writeAll(STDERR_FILENO, "Error - the service ended before it was ready to serve\n");
            starterStatus = 1;
            return false;
        }
        (void)writeAll(STDOUT_FILENO, "running as process " + std::to_string(child) + " servicing port " + port + "\n");
        starterStatus = 0;
        return false;
    }
    readEnd.reset();
    m_readyPipe = std::move(writeEnd);
    if (::setsid() < 0) throw Error(std::string("Can't disassociate from controlling TTY: ") + std::strerror(errno));
    m_detached = true;
    return true;
}

void Detachment::serving(ServiceLog& log) {
    if (m_readyPipe) {
        // A starter that is gone already has nobody to tell.
        (void)writeAll(m_readyPipe.get(), "R");
        m_readyPipe.reset();
    }
    releaseStandardStreams(log);
}

// A terminal or pipe held by the service would keep the starter's reader
// waiting for ever (`ukesud -install ... | cat`) and would reach every engine;
// a service kept in the foreground keeps its streams.
void Detachment::releaseStandardStreams(ServiceLog& log) {
    if (!m_detached || m_streamsReleased) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) {
        log.line() << "Can't open /dev/null to let go of the standard streams: " << std::strerror(errno);
        return;
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::dup2(null.get(), fd) < 0) {
            log.line() << "Can't let go of standard stream " << fd << ": " << std::strerror(errno);
            return;
        }
    m_streamsReleased = true;
}
