/*
 * Probes fixed paths afresh on each call to learn which init tools the host has, and uses the
 * answers to undo a service's registration. The run-level and systemd checks are independent, so a
 * host that passes both goes through both removals.
 */
#include "install/init_host.h"

#include <sys/stat.h>

#include "install/run_tool.h"
#include "install/systemd_unit.h"

namespace {

bool isProgram(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string firstProgram(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates)
        if (isProgram(path)) return path;
    return {};
}

}  // namespace

std::string findChkconfig() { return firstProgram({chkconfigTool}); }

std::string findUpdateRcD() { return firstProgram({"/usr/sbin/update-rc.d", "/sbin/update-rc.d"}); }

std::string findSystemctl() { return firstProgram({"/usr/bin/systemctl", "/bin/systemctl"}); }

bool isUpdateRcDHost() { return findChkconfig().empty() && !findUpdateRcD().empty(); }

// systemd creates this directory when it boots the host, so having systemctl installed is not
// enough.
bool isSystemdHost() {
    struct stat st {};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

void unregisterService(const std::string& serviceName) {
    // The exit status is ignored, so a failed removal here still lets the systemd unit go.
    if (isUpdateRcDHost()) runTool({findUpdateRcD(), serviceName, "remove"});
    if (isSystemdHost()) {
        std::string systemctl = findSystemctl();
        if (!systemctl.empty()) removeSystemdUnit(systemctl, serviceName);
    }
}
