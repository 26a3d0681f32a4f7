// Where an installed service lives, as its registration says: the init script
// that -install wrote names the service's directory, so that every action can
// find the service by its name from any directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The directory (absolute, ending in "/") that `scriptText`, an init script the
// installer wrote for service `name`, gives as the home of NAME.ini; nothing for
// a script of another kind or service.
std::optional<std::string> directoryInInitScript(std::string_view scriptText, const std::string& name);

// The directory of the installed service `name` (a valid service name), from its
// init script; nothing when none is installed or the script is not one root
// alone may change.
std::optional<std::string> registeredDirectory(const std::string& name);

// A service as a command line names it: a path (with a "/") stands for itself; a
// plain name is the installed service of that name wherever it lives, or else
// NAME in the current directory.
struct ServiceLocation {
    std::string path;  // the service path to act on
    bool found = true;  // false: a plain name, neither installed nor in the current directory
    bool registered = false;
};
ServiceLocation locateService(const std::string& named);

// Why the init script of service `name` is not believed (others could change
// it or a directory above it); empty when there is none or it is root's alone.
std::string untrustedRegistration(const std::string& name);

// "Error - no service NAME is installed, ..." for a location that was not
// found, or why the init script that is there was not believed.
void sayNotInstalled(const std::string& name);
