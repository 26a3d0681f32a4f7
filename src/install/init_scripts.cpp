// Writing and removing the service's init script.
#include <sys/stat.h>
#include <unistd.h>

#include "install/init_host.h"
#include "install/init_script_text.h"
#include "install/install.h"
#include "install/run_tool.h"
#include "install/term.h"
#include "util/error.h"
#include "util/safe_file.h"

namespace {

// Reads the installer's maps and paths as they stand, so the command line must be parsed and the
// values checked beforehand, as Install does.
bool writeScript(CServiceInstall& installer, InitScriptFlavour flavour) {
    const std::string scriptName = installer.getScriptName();
    InitScriptValues values;
    values.serviceName = installer.m_values["ServiceName"];
    values.port = installer.m_values["SockPort"];
    values.progName = installer.m_progName;
    values.progPath = installer.m_progPath;
    values.curDir = installer.m_curDir ? installer.m_curDir.get() : "";

    UniqueFd fd = openOwnedForWrite(scriptName, true, false, 0755);
    // The mode given at opening is subject to the umask and does not touch an existing file, hence
    // the fchmod. The chain stops at the first failure, and release() hands the descriptor over so
    // that an error from close also counts as a failed write.
    bool written = fd && ::fchmod(fd.get(), 0755) == 0 && writeAll(fd.get(), initScriptText(flavour, values)) &&
                   ::close(fd.release()) == 0;
    if (!written) {
        sayLine("Error - can't write script file, ");
        sayLine("        please check permissions for " + scriptName);
        if (::geteuid() != 0) {
            sayLine("        You don't seem to hold superuser privileges");
            sayLine("        Please log in as user 'root' and try again");
        }
        return false;
    }
    sayLine("Service script written to: " + scriptName);
    return true;
}

// The script may already be gone.
void deleteScriptFile(const std::string& scriptName) { ::unlink(scriptName.c_str()); }

}  // namespace

bool LSBInstall::writeInitScript(const char*) { return writeScript(*this, InitScriptFlavour::LSB); }

bool RedhatInstall::writeInitScript(const char*) { return writeScript(*this, InitScriptFlavour::Redhat); }

void LSBInstall::deleteInitScript() {
    const std::string scriptName = getScriptName();
    // update-rc.d hosts unregister below, once the script is gone.
    if (m_lsbCompatible && !isUpdateRcDHost()) {
        // This runs while the script still exists, because the tool reads its LSB header. Any
        // nonzero result throws, including 127 for a tool that can't be run; Remove then reports
        // the message and leaves the script and the configuration files in place.
        if (runTool({removeInitdTool, scriptName}) != 0)
            throw Error("Can't remove service script, this service may be required by some other service");
    }
    deleteScriptFile(scriptName);
    unregisterService(m_values["ServiceName"]);
}

void RedhatInstall::deleteInitScript() {
    deleteScriptFile(getScriptName());
    unregisterService(m_values["ServiceName"]);
}
