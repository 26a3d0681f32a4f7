/*
 * Forks a child that becomes the tool, while the parent waits and folds the wait status into one
 * int.
 */
#include "install/run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "install/term.h"

int runTool(const std::vector<std::string>& argv, ToolOutput output) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // execv wants non-const pointers but leaves the strings alone; they point into argv, which
    // outlives the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Text still buffered here would otherwise appear after the tool's own output.
    std::cout.flush();
    std::cerr.flush();
    pid_t pid = ::fork();
    if (pid < 0) {
        sayLine("Error - can't start " + argv[0] + ": " + std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        if (output == ToolOutput::Discard) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                // A descriptor of 2 or below is itself a standard stream and must stay open.
                if (null > STDERR_FILENO) ::close(null);
            }
        }
        ::execv(args[0], args.data());
        int err = errno;
        if (output == ToolOutput::Terminal) {
            std::string msg = "Error - can't run " + argv[0] + ": " + std::strerror(err) + "\n";
            ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
            (void)ignored;
        }
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A tool killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
