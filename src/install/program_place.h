// Where an installer action runs: the current directory, which becomes the
// service's directory, and this program, which the service's init script starts.
#pragma once

#include <string>

struct ProgramPlace {
    std::string directory;        // the current directory, ending in "/"; empty when it cannot be found
    bool directoryKnown = false;
    std::string name;             // the program's file name, as it was invoked
    std::string path;             // its directory: absolute, links resolved, ending in "/"
};

// The place of the program invoked as `argv0`, saying on standard error what
// it cannot find: the current directory (an Error, after which no action can
// name its files) or the program (a Warning; the directory part of `argv0`,
// made absolute, is taken instead).
ProgramPlace findProgramPlace(const std::string& argv0);
