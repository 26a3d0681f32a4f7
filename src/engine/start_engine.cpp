// Handing an accepted connection to a new engine process.
#include "engine/start_engine.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/ps_display.h"
#include "util/safe_file.h"
#include "util/text.h"

namespace {

// "<pid> sleeping" on standard error, formatted without allocating.
void saySleeping() {
    constexpr std::string_view suffix = " sleeping\n";
    char line[32];
    char* const end = line + sizeof line;
    std::memcpy(end - suffix.size(), suffix.data(), suffix.size());
    const char* start = decimalBefore(end - suffix.size(), static_cast<unsigned long>(getpid()));
    writeAll(STDERR_FILENO, std::string_view(start, static_cast<size_t>(end - start)));
}

}  // namespace

void startEngine(LaunchPlan& plan, CSocket& socket, ServiceLog& log) {
    // The handshake alarm does not survive the fork, yet tearDownSSL below waits for the
    // client's close notification: what is left of the alarm bounds that wait too.
    unsigned handshakeLeft = 0;
    if (plan.forkFirst) {
        handshakeLeft = alarm(0);
        alarm(handshakeLeft);
        const pid_t pid = fork();
        if (pid < 0) {
            log.write("startEngine = fork() failed");
            return;
        }
        if (pid > 0) return;
    }

    set_ps_display("engine initializing");
    if (plan.sleepAfterFork) {
        saySleeping();
        set_ps_display("engine sleeping");
        if (plan.sleepSeconds > 0) sleep(plan.sleepSeconds);
    }

    takeEngineIdentity(plan, log);

    if (handshakeLeft > 0) alarm(handshakeLeft);
    socket.tearDownSSL();
    set_ps_display("here we go...");

    execEngine(plan);

    log.writeParts({"unable to start engine: ", strerror(errno)});
    socket.Close();
}
