// The text of a service's init script, in the flavour of the host's function library.
#pragma once

#include <string>

enum class InitScriptFlavour { LSB, Redhat };

struct InitScriptValues {
    std::string serviceName;  // S
    std::string port;         // P
    std::string progName;     // N
    std::string progPath;     // D, ends in "/"
    std::string curDir;       // W, ends in "/"
};

std::string initScriptText(InitScriptFlavour flavour, const InitScriptValues& v);
