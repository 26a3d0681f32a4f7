#include "install/run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include "install/term.h"
#include "util/safe_file.h"
#include "util/unique_fd.h"

namespace {

// Runs argv in a new process whose standard error is `errorTo` when it is given;
// the child's number, or -1 after saying why none could be made.
pid_t startTool(const std::vector<std::string>& argv, ToolOutput output, int errorTo) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid < 0) {
        sayLine("Error - can't start " + argv[0] + ": " + std::strerror(errno));
        return -1;
    }
    if (pid != 0) return pid;
    // In the child only system calls: a failed redirection leaves the stream as it was.
    if (output == ToolOutput::Discard) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            (void)::dup2(null, STDOUT_FILENO);
            (void)::dup2(null, STDERR_FILENO);
            if (null > STDERR_FILENO) (void)::close(null);
        }
    } else if (errorTo >= 0) {
        (void)::dup2(errorTo, STDERR_FILENO);
    }
    ::execv(args[0], args.data());
    const int err = errno;
    if (output == ToolOutput::Terminal) {
        const std::string msg = "Error - can't run " + argv[0] + ": " + std::strerror(err) + "\n";
        (void)writeAll(STDERR_FILENO, msg);
    }
    ::_exit(127);
}

int waitForTool(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int runTool(const std::vector<std::string>& argv, ToolOutput output) {
    if (argv.empty()) return -1;
    const pid_t pid = startTool(argv, output, -1);
    return pid < 0 ? -1 : waitForTool(pid);
}

int runToolUnrepeated(const std::vector<std::string>& argv, const std::vector<std::vector<std::string>>& told) {
    if (argv.empty()) return -1;
    int ends[2];
    // Without a pipe the tool's lines go to the terminal as they are.
    if (::pipe2(ends, O_CLOEXEC) != 0) return runTool(argv);
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    const pid_t pid = startTool(argv, ToolOutput::Terminal, writeEnd.get());
    writeEnd.reset();
    if (pid < 0) return -1;
    RepeatFilter filter(told);
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        sayText(filter.take(std::string_view(buffer, static_cast<size_t>(got))));
    }
    sayText(filter.finish());
    return waitForTool(pid);
}

std::string RepeatFilter::take(std::string_view bytes) {
    std::string shown;
    for (;;) {
        const size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            m_partial.append(bytes);
            return shown;
        }
        m_partial.append(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        shown += line(std::move(m_partial));
        m_partial.clear();
    }
}

std::string RepeatFilter::finish() { return release() + std::exchange(m_partial, {}); }

std::string RepeatFilter::release() {
    std::string shown;
    for (const std::string& held : m_held) shown += held + "\n";
    m_held.clear();
    m_run = nullptr;
    return shown;
}

std::string RepeatFilter::line(std::string text) {
    std::string shown;
    if (m_run != nullptr) {
        if ((*m_run)[m_held.size()] == text) {
            m_held.push_back(std::move(text));
            if (m_held.size() == m_run->size()) {
                m_held.clear();
                m_run = nullptr;
            }
            return shown;
        }
        // Not the run after all: what was held back is shown, and the line is looked at afresh.
        shown = release();
    }
    for (const std::vector<std::string>& run : m_told) {
        if (run.empty() || run.front() != text) continue;
        if (run.size() > 1) {
            m_run = &run;
            m_held.push_back(std::move(text));
        }
        return shown;
    }
    return shown + text + "\n";
}
