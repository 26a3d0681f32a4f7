// Building the launch plan, and the steps that carry it out in the process that becomes the engine.
#include "engine/launch_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/files.h"
#include "util/login_path.h"
#include "util/text.h"

namespace {

// Room for the largest process ID and its terminating NUL.
constexpr size_t kPidRoom = 11;

LOGIN_PATH void markCloseOnExec(unsigned first, unsigned last) {
    if (first > last) return;
    if (close_range(first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels without close_range: walk the open descriptors instead.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int dirFd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirFd) continue;
        // F_SETFD fails only for a descriptor that is not open, which has nothing to keep from the engine.
        if (fd >= static_cast<long>(first) && fd <= static_cast<long>(last))
            fcntl(static_cast<int>(fd), F_SETFD, fcntl(static_cast<int>(fd), F_GETFD) | FD_CLOEXEC);
    }
    closedir(dir);
}

// Only the standard streams and the connection reach the engine: the service
// log, the listener and anything else this process holds close at the exec.
LOGIN_PATH void keepOnlyForEngine(int connection) {
    if (connection >= 3) {
        markCloseOnExec(3, static_cast<unsigned>(connection) - 1);
        markCloseOnExec(static_cast<unsigned>(connection) + 1, ~0U);
    } else {
        markCloseOnExec(3, ~0U);
    }
    const int flags = fcntl(connection, F_GETFD);
    if (flags >= 0) fcntl(connection, F_SETFD, flags & ~FD_CLOEXEC);
}

}  // namespace

LOGIN_PATH void LaunchPlan::addArgument(std::string_view argument) { arguments.emplace_back(argument); }

LOGIN_PATH void LaunchPlan::addArgument(std::string_view prefix, long number) {
    std::pmr::string& argument = arguments.emplace_back(prefix);
    if (number < 0) argument.append(1, '-');
    appendDecimal(argument, number < 0 ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number));
}

LOGIN_PATH void LaunchPlan::addEnvironment(std::string_view name, std::string_view value, bool launchMarker) {
    std::pmr::string& entry = environment.emplace_back();
    entry.reserve(name.size() + 1 + value.size() + (launchMarker ? kPidRoom : 1));
    entry.append(name).append(1, '=').append(value);
    if (launchMarker) {
        markerEntry = environment.size() - 1;
        markerEnd = entry.size();
        entry.append(kPidRoom, '\0');
    }
}

LOGIN_PATH void LaunchPlan::logLine(std::string_view line) { logText.append(line).append(1, '\n'); }

LOGIN_PATH void LaunchPlan::finish() {
    argv.clear();
    argv.reserve(arguments.size() + 1);
    for (std::pmr::string& arg : arguments) argv.push_back(arg.data());
    argv.push_back(nullptr);
    envp.clear();
    envp.reserve(environment.size() + 1);
    for (std::pmr::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
}

LOGIN_PATH void LaunchPlan::markProcess(pid_t pid) {
    if (markerEntry == kNoMarker) return;
    char digits[kPidRoom];
    char* const end = digits + sizeof digits - 1;
    *end = '\0';
    const char* start = decimalBefore(end, static_cast<unsigned>(pid));
    std::memcpy(environment[markerEntry].data() + markerEnd, start, static_cast<size_t>(end - start) + 1);
}

LOGIN_PATH LaunchPlan planLaunch(LaunchSettings& settings, const tmnet_login_blk& login, const AuthVerdict& verdict,
                      eSSLRequest sslType, int engineSocket) {
    LaunchPlan plan;
    plan.forkFirst = settings.forkFirst;
    plan.sleepAfterFork = settings.sleepAfterFork;
    plan.sleepSeconds = settings.sleepSeconds;

    settings.accounts.refresh();
    plan.identity = planIdentity(settings, login, verdict);

    plan.engineSocket = engineSocket;
    planEnvironment(plan, settings, login, sslType);
    planArguments(plan, settings, login, engineSocket);

    plan.setMask = settings.mask.has_value();
    if (plan.setMask) plan.mask = *settings.mask;

    plan.executable = settings.executable;
    plan.notExecutableLine.reserve(plan.executable.size() + 16);
    plan.notExecutableLine.append(plan.executable).append(" NOT executable\n");
    plan.finish();
    return plan;
}

LOGIN_PATH bool prepareEngineProcess(LaunchPlan& plan) {
    plan.markProcess(getpid());
    if (plan.setMask) umask(plan.mask);
    return isExecutableFile(plan.executable.c_str());
}

LOGIN_PATH int execEngine(const LaunchPlan& plan) {
    keepOnlyForEngine(plan.engineSocket);
    // Without a fork the handshake alarm is still pending and would kill the engine. The
    // alarm has no failure, and the mask calls none with these arguments.
    alarm(0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(plan.executable.c_str(), plan.argv.data(), plan.envp.data());
    return errno;
}
