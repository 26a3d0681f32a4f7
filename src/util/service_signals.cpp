#include "util/service_signals.h"

namespace {

constexpr int kRequests[] = {SIGTERM, SIGINT, SIGUSR1, SIGHUP};

}  // namespace

// With valid signal numbers and a valid "how" none of these calls can fail.
ServiceSignalMask::ServiceSignalMask() {
    sigset_t requests;
    (void)sigemptyset(&requests);
    for (int number : kRequests) (void)sigaddset(&requests, number);
    (void)::sigprocmask(SIG_BLOCK, &requests, &m_previous);
    m_waitMask = m_previous;
    for (int number : kRequests) (void)sigdelset(&m_waitMask, number);
}

ServiceSignalMask::~ServiceSignalMask() { (void)::sigprocmask(SIG_SETMASK, &m_previous, nullptr); }
