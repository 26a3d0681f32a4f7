// Handing an accepted connection to a new engine process.
//
// A login used to fork the connection's process a second time for the engine,
// copying its whole address space (the TLS library, the configuration) only to
// replace it at once. The engine's process is now cloned with vfork semantics: it
// borrows this process's memory and runs on a stack of its own until the exec,
// while this process waits. It only makes system calls on what the launch plan
// prepared, and leaves what went wrong in a report that this process logs.
#include "engine/start_engine.h"

#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/login_path.h"
#include "util/process_title.h"
#include "util/safe_file.h"
#include "util/signal_handlers.h"
#include "util/text.h"

namespace {

// The engine's process runs here until its exec; a login service is single-threaded
// and starts one engine at a time.
// Page-aligned, so that the few hundred bytes it uses lie in its last page alone.
constexpr size_t kChildStackSize = 128 * 1024;
alignas(4096) char childStack[kChildStackSize];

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
    // The pause is for whoever attaches to the process; with standard error gone there is nobody to tell.
    (void)writeAll(STDERR_FILENO, std::string_view(start, static_cast<size_t>(end - start)));
}

// The first steps of the process that becomes the engine.
LOGIN_PATH void beginEngineProcess(const LaunchPlan& plan) {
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
LOGIN_PATH void defaultHandledSignals() {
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
LOGIN_PATH __attribute__((no_sanitize("address"))) int engineProcess(void* argument) {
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

// The engine's start in this very process, which logs as it goes: a refused
// identity, the start's lines, and a failed exec's. `beforeExec` comes last
// before the exec; returns only when the exec failed.
template <class BeforeExec>
void runEngineHere(LaunchPlan& plan, ServiceLog& log, const BeforeExec& beforeExec) {
    beginEngineProcess(plan);
    const IdentityFailure failure = applyIdentity(plan.identity, plan.identityTaken);
    if (failure.failed()) {
        log.write(identityFailureLine(plan.identity, failure));
        _exit(255);
    }
    const bool executable = prepareEngineProcess(plan);
    log.writeTexts({plan.logText, executable ? std::string_view() : std::string_view(plan.notExecutableLine)});
    beforeExec();
    setProcessTitle("here we go...");
    const int error = execEngine(plan);
    log.writeParts({"unable to start engine: ", strerror(error)});
}

// "*DontForkEngine": this process becomes the engine.
bool becomeEngine(LaunchPlan& plan, CSocket& socket, ServiceLog& log, const EngineWatch& watch) {
    runEngineHere(plan, log, [&] {
        socket.tearDownSSL();
        // This very process becomes the engine: it is its own watch (close-on-exec, like every descriptor of ours).
        if (watch) watch(UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))));
    });
    socket.Close();
    return false;
}

// Everything past the standard streams but the service log (-1 when the service
// has none) and the connection closes, so that a process that waits before its
// exec holds nothing of the connection process's (its line to the listener).
void closeAllBut(int log, int connection) {
    const int kept[] = {std::min(log, connection), std::max(log, connection)};
    int from = 3;
    for (const int fd : kept) {
        if (fd < from) continue;
        if (fd > from) close_range(static_cast<unsigned>(from), static_cast<unsigned>(fd - 1), 0);
        from = fd + 1;
    }
    close_range(static_cast<unsigned>(from), ~0U, 0);
}

// "*SleepAfterFork": the engine's process waits for a debugger before its exec, so it
// is a real fork, with memory and a title of its own, and this process goes on at once.
bool forkEngine(LaunchPlan& plan, CSocket& socket, ServiceLog& log, const EngineWatch& watch) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        log.write("startEngine = fork() failed");
        return false;
    }
    if (pid == 0) {
        closeAllBut(log.fd(), socket.getSocket());
        runEngineHere(plan, log, [] {});
        _exit(0);
    }
    // Not yet waited for, the child keeps its number: the descriptor names it and no other.
    UniqueFd engine(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    plan.enginePid = pid;
    if (watch) watch(std::move(engine));
    return true;
}

}  // namespace

LOGIN_PATH bool startEngine(LaunchPlan& plan, CSocket& socket, ServiceLog& log, const EngineWatch& watch) {
    if (!plan.forkFirst) return becomeEngine(plan, socket, log, watch);

    // The clone cannot use the TLS library, so the close notifications are
    // exchanged here, as the last step before the engine's process starts; the
    // handshake alarm still bounds the wait for the client's.
    socket.tearDownSSL();
    if (plan.sleepAfterFork) return forkEngine(plan, socket, log, watch);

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
    const bool failed = report.execError != 0;
    log.writeTexts({plan.logText, report.notExecutable ? std::string_view(plan.notExecutableLine) : std::string_view(),
                    failed ? "unable to start engine: " : "", failed ? strerror(report.execError) : "",
                    failed ? "\n" : ""});
    if (!failed) {
        plan.enginePid = pid;
        if (watch) watch(std::move(engine));
        return true;
    }
    socket.Close();
    return false;
}
