// Handing an accepted connection to a new engine process.
//
// A login used to fork the connection's process a second time for the engine,
// copying its whole address space (the TLS library, the configuration) only to
// replace it at once. The engine's process is now cloned with vfork semantics: it
// borrows this process's memory and runs on a stack of its own until the exec,
// while this process waits. It only makes system calls on what the launch plan
// prepared, and leaves what went wrong in a report that this process logs.
#include "engine/start_engine.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/process_title.h"
#include "util/safe_file.h"
#include "util/signal_handlers.h"
#include "util/text.h"

namespace {

// The engine's process runs here until its exec; a login service is single-threaded
// and starts one engine at a time.
constexpr size_t kChildStackSize = 128 * 1024;
alignas(64) char childStack[kChildStackSize];

// What the engine's process leaves for the connection's process, which reads it
// once the exec has happened or the process has ended.
struct ChildReport {
    LaunchPlan* plan;
    IdentityFailure identity;
    bool notExecutable;
    int execError;
};

// "<pid> sleeping" on standard error, formatted without allocating.
void saySleeping() {
    constexpr std::string_view suffix = " sleeping\n";
    char line[32];
    char* const end = line + sizeof line;
    std::memcpy(end - suffix.size(), suffix.data(), suffix.size());
    const char* start = decimalBefore(end - suffix.size(), static_cast<unsigned long>(getpid()));
    writeAll(STDERR_FILENO, std::string_view(start, static_cast<size_t>(end - start)));
}

// The first steps of the process that becomes the engine.
void beginEngineProcess(const LaunchPlan& plan) {
    setProcessTitle("engine initializing");
    if (plan.sleepAfterFork) {
        saySleeping();
        setProcessTitle("engine sleeping");
        if (plan.sleepSeconds > 0) sleep(plan.sleepSeconds);
    }
}

// A handler of the connection's process must not run in the clone, whose memory
// is that process's: every handled signal goes back to its default before the
// clone lets signals in (the exec would reset them anyway). Ignored ones stay ignored.
void defaultHandledSignals() {
    const sigset_t& handled = signals::withHandlers();
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < SIGRTMIN; ++sig)
        if (sigismember(&handled, sig) == 1) sigaction(sig, &byDefault, nullptr);
}

// Here and in the clone, the signal-set and mask calls take valid arguments
// only, with which they cannot fail, and sigaction fails only for a number that
// has no handler to put back.

// The clone's whole life. Not instrumented for the address sanitizer: it runs on a
// stack the sanitizer does not know and ends without returning.
__attribute__((no_sanitize("address"))) int engineProcess(void* argument) {
    ChildReport& report = *static_cast<ChildReport*>(argument);
    LaunchPlan& plan = *report.plan;
    defaultHandledSignals();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    beginEngineProcess(plan);
    report.identity = applyIdentity(plan.identity, plan.identityTaken);
    if (report.identity.failed()) _exit(255);
    report.notExecutable = !prepareEngineProcess(plan);
    setProcessTitle("here we go...");
    report.execError = execEngine(plan);
    _exit(0);
}

// "*DontForkEngine": this process becomes the engine, and logs as it goes.
bool becomeEngine(LaunchPlan& plan, CSocket& socket, ServiceLog& log, const EngineWatch& watch) {
    beginEngineProcess(plan);
    const IdentityFailure failure = applyIdentity(plan.identity, plan.identityTaken);
    if (failure.failed()) {
        log.write(identityFailureLine(plan.identity, failure));
        _exit(255);
    }
    std::string lines = plan.logText;
    if (!prepareEngineProcess(plan)) lines += plan.notExecutableLine;
    log.writeText(lines);
    socket.tearDownSSL();
    setProcessTitle("here we go...");
    // This very process becomes the engine: it is its own watch (close-on-exec, like every descriptor of ours).
    if (watch) watch(UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))));
    const int error = execEngine(plan);
    log.writeParts({"unable to start engine: ", strerror(error)});
    socket.Close();
    return false;
}

}  // namespace

bool startEngine(LaunchPlan& plan, CSocket& socket, ServiceLog& log, const EngineWatch& watch) {
    if (!plan.forkFirst) return becomeEngine(plan, socket, log, watch);

    // The clone cannot use the TLS library, so the close notifications are
    // exchanged here, as the last step before the engine's process starts; the
    // handshake alarm still bounds the wait for the client's.
    socket.tearDownSSL();

    ChildReport report{&plan, {}, false, 0};
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &previous);
    // The process descriptor comes with the clone, so it cannot name another
    // process that took the number of an engine already ended.
    int process = -1;
    const pid_t pid = clone(engineProcess, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                            &report, &process);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        log.write("startEngine = fork() failed");
        return false;
    }
    UniqueFd engine(process);

    // The engine's process has executed the engine or ended: its lines, in the
    // order it went through them, in one write.
    if (report.identity.failed()) {
        log.write(identityFailureLine(plan.identity, report.identity));
        return false;
    }
    std::string lines = plan.logText;
    if (report.notExecutable) lines += plan.notExecutableLine;
    if (report.execError != 0) {
        lines += "unable to start engine: ";
        lines += strerror(report.execError);
        lines += '\n';
    }
    log.writeText(lines);
    if (report.execError == 0) {
        plan.enginePid = pid;
        if (watch) watch(std::move(engine));
        return true;
    }
    socket.Close();
    return false;
}
