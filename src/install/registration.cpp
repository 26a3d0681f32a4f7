#include "install/registration.h"

#include <sys/stat.h>

#include "install/service_name.h"
#include "install/term.h"
#include "util/service_log.h"
#include "util/trusted_file.h"

namespace {

constexpr std::string_view kConfigLine = "# config:      ";
constexpr std::string_view kDescriptionLine = "# description: Kesu Connection Manager\\";

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> directoryInInitScript(std::string_view scriptText, const std::string& name) {
    bool ours = false;
    std::optional<std::string> directory;
    const std::string ending = "/" + name + ".ini";
    while (!scriptText.empty()) {
        const size_t end = scriptText.find('\n');
        const std::string_view line = scriptText.substr(0, end);
        scriptText = end == std::string_view::npos ? std::string_view() : scriptText.substr(end + 1);
        // Only the comment block at the top: the commands come after the first line that is not a comment.
        if (line.empty() || line.front() != '#') break;
        if (line == kDescriptionLine) ours = true;
        if (line.substr(0, kConfigLine.size()) != kConfigLine) continue;
        const std::string_view path = line.substr(kConfigLine.size());
        if (path.size() < ending.size() || path.front() != '/' || path.substr(path.size() - ending.size()) != ending)
            continue;
        directory = std::string(path.substr(0, path.size() - ending.size() + 1));
    }
    return ours ? directory : std::nullopt;
}

std::optional<std::string> registeredDirectory(const std::string& name) {
    if (!isValidServiceName(name)) return std::nullopt;
    const TrustedFile script = openTrustedForRead("/etc/init.d/" + name, 0);
    std::string text;
    if (!script.fd || !readWholeFile(script.fd.get(), text)) return std::nullopt;
    return directoryInInitScript(text, name);
}

ServiceLocation locateService(const std::string& named) {
    ServiceLocation location;
    location.path = named;
    if (named.find('/') != std::string::npos || !isValidServiceName(named)) return location;
    if (const std::optional<std::string> directory = registeredDirectory(named)) {
        location.path = *directory + named;
        location.registered = true;
        return location;
    }
    location.found = isFile(named + ".ini");
    return location;
}

std::string untrustedRegistration(const std::string& name) {
    if (!isValidServiceName(name)) return {};
    return openTrustedForRead("/etc/init.d/" + name, 0).refusal;
}

void sayNotInstalled(const std::string& name) {
    // An init script is there, but one that others could have pointed anywhere.
    if (const std::string why = untrustedRegistration(name); !why.empty()) {
        const std::string script = "/etc/init.d/" + name;
        sayLine("Error - the init script of service " + name + " (" + script +
                ") can't be trusted to say where the service lives: " + why);
        sayLine("        nobody but root may be able to change it (chown root " + script + "; chmod 0755 " + script +
                "), and the current directory holds no " + name + ".ini");
        return;
    }
    sayLine("Error - no service " + oneLine(name) + " is installed, and the current directory holds no " +
            oneLine(name) + ".ini");
}
