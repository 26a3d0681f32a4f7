// The signals that carry a running service's requests (SIGTERM, SIGINT, SIGUSR1
// and SIGHUP), blocked for the life of a serving loop and let in only while it
// waits, so that a request that arrives at any other moment is seen at the next
// wait instead of being missed.
#pragma once

#include <signal.h>

class ServiceSignalMask {
public:
    ServiceSignalMask();
    // Puts back the mask there was before.
    ~ServiceSignalMask();
    ServiceSignalMask(const ServiceSignalMask&) = delete;
    ServiceSignalMask& operator=(const ServiceSignalMask&) = delete;

    // The mask of the loop's wait (ppoll, epoll_pwait): the one before, the requests let in.
    const sigset_t* waitMask() const { return &m_waitMask; }
    // The mask there was before: what a process forked by the loop restores.
    const sigset_t& previous() const { return m_previous; }

private:
    sigset_t m_previous;
    sigset_t m_waitMask;
};
