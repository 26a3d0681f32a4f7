// Writing and removing the service's init script.
#include <unistd.h>

#include "config/settings.h"
#include "install/init_host.h"
#include "install/init_script_text.h"
#include "install/install.h"
#include "install/run_tool.h"
#include "install/term.h"
#include "util/error.h"
#include "util/safe_file.h"

bool CServiceInstall::writeInitScript() {
    const std::string scriptName = getScriptName();
    InitScriptValues values;
    const InstallerValues written = installerValuesFrom(m_values);
    values.serviceName = written.serviceName;
    values.port = written.port;
    values.progName = m_place.name;
    values.progPath = m_place.path;
    values.curDir = m_place.directory;
    if (!overwriteOwnedFile(scriptName, initScriptText(m_flavour, values), 0755)) {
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

void CServiceInstall::deleteInitScript() {
    const std::string scriptName = getScriptName();
    // An LSB host's own tool unregisters the script first; update-rc.d hosts
    // unregister below, once the script is gone.
    if (m_flavour == InitScriptFlavour::LSB && m_lsbCompatible && !isUpdateRcDHost()) {
        if (runTool({removeInitdTool, scriptName}) != 0)
            throw Error("Can't remove service script, this service may be required by some other service");
    }
    // The script may already be gone.
    (void)::unlink(scriptName.c_str());
    unregisterService(serviceName());
}
