// Entry into a running service: builds the daemon object, installs the signal
// handlers and runs it.
#include "daemon/run_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <exception>

#include "daemon/ukesud.h"
#include "util/signal_handlers.h"

namespace {

// The one daemon object of this process, for the signal handlers.
CKesuD* thisService = nullptr;

// Handlers only record the request; the serving loops act on it when their
// wait is interrupted, outside signal context.
void rotateLog(int) {
    if (thisService) thisService->scheduleLogRotate();
}

void dumpStatus(int) {
    if (thisService) thisService->requestStatus();
}

void reload(int) {
    if (thisService) thisService->scheduleReload();
}

void cleanup(int) {
    if (thisService) thisService->scheduleCleanup();
}

// Same semantics as signal() on Linux: the handler stays installed and
// interrupted system calls other than the waits resume.
void installHandler(int signalNumber, void (*handler)(int)) { signals::install(signalNumber, handler, SA_RESTART); }

// A detached service later points its standard streams at /dev/null: none of
// its own files (the service log) may have taken one of their numbers because
// it was started with a stream closed.
void fillClosedStandardStreams() {
    for (;;) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) return;
        if (null > STDERR_FILENO) {
            (void)::close(null);  // one too many: it was never used
            return;
        }
    }
}

}  // namespace

int runService(const char* servicePath) {
    int status = 0;
    fillClosedStandardStreams();
    CKesuD service;
    thisService = &service;

    installHandler(SIGCHLD, SIG_IGN);
    installHandler(SIGUSR1, rotateLog);
    installHandler(SIGINT, dumpStatus);
    installHandler(SIGTERM, cleanup);
    installHandler(SIGHUP, reload);
    installHandler(SIGPIPE, SIG_IGN);

    // A failure must not look like success to the init script.
    try {
        status = service.Init(servicePath) ? service.Run() : 1;  // Init has said why it failed
    } catch (const std::exception& e) {
        service.reportFatal(e.what());
        status = 1;
    }
    thisService = nullptr;
    return status;
}
