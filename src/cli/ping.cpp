// The status query, as init scripts run it for their status action.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "config/config.h"
#include "config/helpers.h"
#include "config/settings.h"
#include "util/pid_file.h"

int pingService(const char* argv0, const char* servicePath) {
    const std::string path = serviceArgument(servicePath);

    std::string serviceName;
    std::string serviceDirectory;
    moveToServiceDirectory(path.c_str(), serviceName, serviceDirectory);

    const std::string pidFileName = pidFilePath(serviceName);
    const UniqueFd pidFile = openPidFile(pidFileName, PidFileLinks::Follow);
    if (!pidFile) {
        std::cerr << "not running" << std::endl;
        return 3;
    }

    const pid_t pid = readPid(pidFile.get());
    if (pid == 0) return 0;

    // Only a conflicting lock proves the service lives; a failed probe leaves it to kill() to decide.
    const auto crashed = [&] {
        std::cerr << "crashed and burned, I'll try to remove the pid file (" << pidFileName << ")" << std::endl;
        removePidFile(pidFileName, pidFile.get());
        return 1;
    };
    if (probePidLock(pidFile.get()) == PidLock::Free) return crashed();

    if (::kill(pid, 0) == 0) {
        // The port from a configuration that passes the check. What the check
        // warns of is said where it runs (-check, a start, the installer); here
        // only its errors, which say why the port is not shown.
        CKesuDConfig config;
        Findings findings = config.loadConfig(serviceName, argv0 ? argv0 : "");
        std::erase_if(findings, [](const Finding& f) { return f.severity != Finding::Severity::Error; });
        for (const std::string& line : printedLines(findings)) std::cerr << line << std::endl;
        if (findings.empty())
            std::cerr << "up and running (process " << pid << " servicing port " << serviceSettingsFrom(config).port
                      << ")" << std::endl;
        else
            std::cerr << "up and running (process " << pid << ")" << std::endl;
        return 0;
    }
    if (errno == ESRCH) return crashed();

    std::cerr << "sorry, you don't have enough karma to ping this service" << std::endl;
    std::cerr << "go do something nice for someone and then try again" << std::endl;
    return 4;
}
