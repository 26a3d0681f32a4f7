// Registering a service with the host's init system, and stopping it through its PID file.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/helpers.h"
#include "config/settings.h"
#include "install/init_host.h"
#include "install/install.h"
#include "install/run_tool.h"
#include "install/service_name.h"
#include "install/systemd_unit.h"
#include "install/term.h"
#include "util/pid_file.h"

namespace {

// How long -stop waits for a signalled service to end.
constexpr std::chrono::seconds stopWait{20};
constexpr std::chrono::milliseconds stopPoll{50};

bool waitUntilUnlocked(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + stopWait;
    while (probePidLock(fd) == PidLock::Held) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(stopPoll);
    }
    return true;
}

}  // namespace

// An installer made without a runner (as the unit tests make one) cannot run a service.
int CServiceInstall::startService(const char* servicePath) { return m_runService ? m_runService(servicePath) : 1; }

bool CServiceInstall::stopService(const char* servicePath, bool displayError) {
    std::string name, directory;
    moveToServiceDirectory(servicePath != nullptr ? servicePath : "", name, directory);
    if (!checkServiceName(name)) return false;
    const std::string pidFile = pidFilePath(name);

    UniqueFd fd = openPidFile(pidFile, PidFileLinks::Refuse);
    if (!fd) {
        if (displayError) sayLine("doesn't seem to be running");
        return true;
    }
    pid_t pid = readPid(fd.get());
    if (pid <= 0) {
        sayLine("someone messed up the contents of the " + pidFile + " file");
        return false;
    }

    const std::string notRunning = "doesn't seem to be running, I'll try to remove the pid file (" + pidFile + ")";
    switch (probePidLock(fd.get())) {
        case PidLock::Held: break;
        case PidLock::Free:
            // Left behind by a service that has ended; the number may now belong
            // to an unrelated process, which must not be signalled.
            if (displayError) sayLine(notRunning);
            removePidFile(pidFile, fd.get());
            return true;
        case PidLock::Unknown:
            sayLine("can't tell whether the process in " + pidFile + " is this service: " + std::strerror(errno));
            return false;
    }

    if (::kill(pid, SIGTERM) != 0) {
        if (errno == ESRCH) {
            if (displayError) sayLine(notRunning);
            removePidFile(pidFile, fd.get());
            return true;
        }
        sayLine("sorry, you don't have enough karma to stop this service");
        return false;
    }
    // Say "stopped" only once the service has ended, so that a start that
    // follows does not find the old instance still on its port.
    if (!waitUntilUnlocked(fd.get())) {
        sayLine("asked to stop, but still running after " + std::to_string(stopWait.count()) + " seconds");
        return false;
    }
    removePidFile(pidFile, fd.get());
    sayLine("stopped");
    return true;
}

bool CServiceInstall::registerService() {
    const std::string S = serviceName();
    const std::string scriptName = getScriptName();

    // Each failed step is named by the tool itself; the start and the status query are still tried.
    bool ok = isUpdateRcDHost() ? runTool({findUpdateRcD(), S, "defaults"}) == 0
                                : runTool({chkconfigTool, "--level", "354", S, "on"}) == 0;

    // The host's own libraries hand the script's commands below to systemd once the unit is known.
    if (isSystemdHost()) {
        const std::string systemctl = findSystemctl();
        const std::string program = m_place.path + m_place.name;
        const std::string servicePath = m_place.directory + S;
        if (!systemctl.empty() && !installSystemdUnit(systemctl, S, installerValuesFrom(m_values).port, program, servicePath))
            ok = false;
    }

    // A start returns once the service serves or has failed, so the status query tells which.
    const std::vector<std::string> control =
        m_lsbCompatible ? std::vector<std::string>{scriptName} : std::vector<std::string>{serviceTool, S};
    const auto command = [&](const char* word) {
        std::vector<std::string> argv = control;
        argv.push_back(word);
        return argv;
    };
    // A service that was not running is no failure here: whether it runs is the status query's to say.
    (void)runTool(command("stop"), ToolOutput::Discard);
    // The service checks its files again as it starts: what this installer has said already is not repeated.
    (void)runToolUnrepeated(command("start"), m_told);
    if (runTool(command("status")) != 0) ok = false;
    return ok;
}
