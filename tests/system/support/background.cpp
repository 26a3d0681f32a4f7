// Outside programs run in the background for a test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sandbox.h"

namespace sbx {

// Stopping here means that no child outlives the object, even when a test leaves early. It can
// take the whole stop timeout and then the wait after SIGKILL.
BackgroundProcess::~BackgroundProcess() { stop(); }

void BackgroundProcess::start(const std::vector<std::string>& argv, const std::string& outputPath) {
    if (argv.empty()) throw std::invalid_argument("BackgroundProcess::start: empty argv");
    // One object follows one process at a time; overwriting m_pid would lose the old child. After
    // it has ended, start may be called again.
    if (running()) throw std::logic_error("BackgroundProcess::start: " + argv[0] + " is still running");
    m_outputPath = outputPath;
    // execvp wants writable, null-terminated pointers. They point into this copy, which must stay
    // unchanged until the fork.
    std::vector<std::string> argCopy = argv;
    std::vector<char*> args;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);
    // O_APPEND keeps the output of an earlier start and makes both output streams add at the end.
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) {
        if (out >= 0) close(out);
        if (null >= 0) close(null);
        throw std::runtime_error("BackgroundProcess::start: cannot open " + outputPath + " or /dev/null");
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(out);
        close(null);
        throw std::runtime_error(std::string("BackgroundProcess::start: fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // Blocked and ignored signals survive exec, so the program would otherwise inherit the
        // test's settings.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGALRM, SIGHUP}) signal(s, SIG_DFL);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvp(args[0], args.data());
        const char msg[] = "BackgroundProcess: exec failed\n";
        [[maybe_unused]] auto ignored = write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    close(out);
    close(null);
    m_pid = pid;
    m_reaped = false;
}

bool BackgroundProcess::running() {
    if (m_pid <= 0 || m_reaped) return false;
    int status = 0;
    pid_t r;
    do r = waitpid(m_pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    // ECHILD means that the child was already collected elsewhere, which counts as ended too.
    if (r == m_pid || (r < 0 && errno == ECHILD)) m_reaped = true;
    return !m_reaped;
}

// True means that the process was gone before or went on SIGTERM; false means that SIGKILL was
// needed. The running() calls inside the wait also reap it.
bool BackgroundProcess::stop(Millis timeout) {
    if (!running()) return true;
    kill(m_pid, SIGTERM);
    if (waitFor([&] { return !running(); }, timeout)) return true;
    kill(m_pid, SIGKILL);
    waitFor([&] { return !running(); }, 5s);
    return false;
}

}  // namespace sbx
