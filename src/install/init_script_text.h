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

// `word` as the shell reads it back unchanged: as it is when every character is
// taken literally, otherwise quoted.
std::string shellWord(const std::string& word);
