/*
 * Turns a command-line argument into a service path, null giving an empty one.
 */
#include <string>

#include "cli/dispatch.h"

std::string serviceArgument(const char* arg) {
    std::string path(arg ? arg : "");
    if (path.find("-name=") != std::string::npos) path = path.substr(path.find('=') + 1);
    return path;
}
