#include "install/systemd_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/run_tool.h"
#include "install/term.h"
#include "util/safe_file.h"

namespace {

// One word of an Exec line: "%" and "$" would be expanded by systemd, and
// blanks, quotes and backslashes need quoting.
std::string execWord(const std::string& word) {
    bool quote = word.empty();
    std::string escaped;
    for (char c : word) {
        switch (c) {
            case '%': escaped += "%%"; break;
            case '$': escaped += "$$"; break;
            case '\\': escaped += "\\\\"; quote = true; break;
            case '"': escaped += "\\\""; quote = true; break;
            case '\'': escaped += '\''; quote = true; break;
            case ' ':
            case '\t':
            case ';': escaped += c; quote = true; break;
            default: escaped += c;
        }
    }
    return quote ? "\"" + escaped + "\"" : escaped;
}

}  // namespace

std::string systemdUnitPath(const std::string& serviceName) { return "/etc/systemd/system/" + serviceName + ".service"; }

std::string systemdUnitText(const std::string& serviceName, const std::string& port, const std::string& program,
                            const std::string& servicePath) {
    const std::string exe = execWord(program);
    const std::string path = execWord(servicePath);
    std::string description = "Kesu Connection Manager servicing port " + port;
    std::string escapedDescription;
    for (char c : description) escapedDescription += c == '%' ? std::string("%%") : std::string(1, c);
    return "[Unit]\n"
           "Description=" + escapedDescription + "\n"
           "After=local-fs.target network.target\n"
           "\n"
           "[Service]\n"
           "Type=forking\n"
           "PIDFile=/run/" + serviceName + ".pid\n"
           "ExecStart=" + exe + " " + path + "\n"
           "ExecStop=" + exe + " -stop " + path + "\n"
           // -reload checks the configuration first and waits for the service's
           // answer, so a refused reload fails the unit's reload with its reasons.
           "ExecReload=" + exe + " -reload " + path + "\n"
           // The engines a service starts are user sessions: stopping or
           // restarting the service must not end them.
           "KillMode=process\n"
           // A service that ends by itself with a failure comes back; one that
           // -stop ended has exited 0 and stays down.
           "Restart=on-failure\n"
           "RestartSec=5s\n"
           // Sandboxing that leaves the engines' sessions as they would be
           // without systemd: they run as their users, in their homes, with the
           // host's /tmp (where the service log and status file lie by default),
           // may start setuid programs and change their own passwords in /etc,
           // so there is no ProtectHome, PrivateTmp, NoNewPrivileges or
           // read-only /etc. What neither the service nor its sessions ever
           // change (the installed programs, the kernel's settings, modules and
           // control groups) is read-only or out of reach.
           "ProtectSystem=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectControlGroups=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

bool installSystemdUnit(const std::string& systemctl, const std::string& serviceName, const std::string& port,
                        const std::string& program, const std::string& servicePath) {
    const std::string unitPath = systemdUnitPath(serviceName);
    if (!overwriteOwnedFile(unitPath, systemdUnitText(serviceName, port, program, servicePath), 0644)) {
        sayLine("Error - can't write systemd unit file, ");
        sayLine("        please check permissions for " + unitPath);
        return false;
    }
    return runTool({systemctl, "daemon-reload"}) == 0 &&
           runTool({systemctl, "--quiet", "enable", serviceName + ".service"}) == 0;
}

void removeSystemdUnit(const std::string& systemctl, const std::string& serviceName) {
    const std::string unitPath = systemdUnitPath(serviceName);
    struct stat st {};
    if (::lstat(unitPath.c_str(), &st) != 0) return;
    // Each step is tried whatever the one before gave; the tools say themselves what failed.
    (void)runTool({systemctl, "--quiet", "disable", serviceName + ".service"});
    (void)::unlink(unitPath.c_str());
    (void)runTool({systemctl, "daemon-reload"});
}
