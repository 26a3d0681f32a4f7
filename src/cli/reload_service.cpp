// `ukesud -reload NAME`: the configuration check first, then SIGHUP to the
// running service and its answer, which the service leaves in its reload
// outcome file (util/reload_outcome.h) once it has handled the signal.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/dispatch.h"
#include "util/pid_file.h"
#include "util/reload_outcome.h"

namespace {

// How long the service may take to answer: a reload reads files and may open a port.
constexpr std::chrono::seconds kAnswerWait{30};
constexpr std::chrono::milliseconds kPoll{50};

int failed(const std::string& line) {
    std::cerr << "Error - " << line << std::endl;
    return 1;
}

}  // namespace

int reloadService(const char* servicePath) {
    // The name is the last part of the path; the check moves to the directory itself.
    const std::string path(servicePath);
    const std::string serviceName = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);

    // A configuration that would not start leaves the running service as it is.
    // What the check says is printed only when it fails: a check that passes says nothing here.
    std::vector<std::string> checked;
    if (!runCheck(servicePath, checked)) {
        for (const std::string& line : checked) std::cerr << line << std::endl;
        return failed("the configuration of " + serviceName + " fails the check; the running service is left as it is");
    }

    const std::string pidFileName = pidFilePath(serviceName);
    const UniqueFd pidFile = openPidFile(pidFileName, PidFileLinks::Refuse);
    const pid_t pid = pidFile ? readPid(pidFile.get()) : 0;
    if (pid <= 0 || probePidLock(pidFile.get()) != PidLock::Held) return failed(serviceName + " is not running");

    const std::string outcomeFile = reloadOutcomePath(serviceName);
    const std::optional<ReloadOutcome> before = readReloadOutcome(outcomeFile);
    const unsigned long handled = before && before->pid == pid ? before->number : 0;
    if (::kill(pid, SIGHUP) != 0)
        return failed("can't signal " + serviceName + " (process " + std::to_string(pid) + "): " + std::strerror(errno));

    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    for (;;) {
        const std::optional<ReloadOutcome> outcome = readReloadOutcome(outcomeFile);
        if (outcome && outcome->pid == pid && outcome->number > handled) {
            if (outcome->applied) {
                std::cerr << "reloaded" << std::endl;
                return 0;
            }
            // What the service logged of this reload after its opening line: the check's findings and the refusal.
            for (const std::string& line : outcome->lines)
                if (line != "reload - reading the configuration again") std::cerr << line << std::endl;
            return failed(serviceName + " refused the reload; the configuration in force stays");
        }
        if (probePidLock(pidFile.get()) == PidLock::Free) return failed(serviceName + " ended before it answered");
        if (std::chrono::steady_clock::now() >= deadline)
            return failed(serviceName + " did not answer the reload within " + std::to_string(kAnswerWait.count()) +
                          " seconds");
        std::this_thread::sleep_for(kPoll);
    }
}
