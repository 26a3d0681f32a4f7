// What the signal handlers of a running service ask of its serving loop. The
// handlers only set a flag; the loop acts on it when its wait is interrupted,
// outside signal context.
#pragma once

#include <csignal>

struct ServiceRequests {
    volatile sig_atomic_t rotateLog = 0;  // SIGUSR1: a new audit file
    volatile sig_atomic_t shutdown = 0;   // SIGTERM: leave the loop
    volatile sig_atomic_t status = 0;     // SIGINT: rewrite the status file
    volatile sig_atomic_t reload = 0;     // SIGHUP: read the configuration again (a log monitor: a new audit file)
};
