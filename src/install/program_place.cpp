#include "install/program_place.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "util/files.h"

ProgramPlace findProgramPlace(const std::string& invoked) {
    ProgramPlace place;

    size_t size = 4097;
    auto buffer = std::make_unique<char[]>(size);
    const char* cwd = nullptr;
    while (!(cwd = ::getcwd(buffer.get(), size)) && errno == ERANGE) {
        size *= 2;
        buffer = std::make_unique<char[]>(size);
    }
    if (cwd && cwd[0] == '/') {
        std::string dir(buffer.get());
        if (dir.back() != '/') dir += '/';
        place.directory = dir;
        place.directoryKnown = true;
    } else {
        // getcwd failed (for example, the directory was removed); the action
        // cannot name files relative to it, so the caller stops.
        const int err = cwd ? ENOENT : errno;
        std::cerr << "Error - cannot find the current directory (" << std::strerror(err) << ")" << std::endl;
        place.directoryKnown = false;
    }

    const size_t slash = invoked.rfind('/');
    place.name = slash == std::string::npos ? invoked : invoked.substr(slash + 1);

    const std::string executable = findExecutable(place.name, invoked);
    char resolved[PATH_MAX + 1];
    if (!executable.empty() && ::realpath(executable.c_str(), resolved)) {
        std::string dir(resolved);
        dir.erase(dir.rfind('/') + 1);
        place.path = dir;
        return place;
    }

    // Fall back on the directory part of argv[0], made absolute where we can.
    std::string dir = slash == std::string::npos ? std::string() : invoked.substr(0, slash + 1);
    if (dir.empty() || dir.front() != '/') dir = place.directory + dir;
    if (dir.empty()) dir = "./";
    place.path = dir;
    std::cerr << "Warning - cannot locate the executable of " << place.name << ", assuming it is in " << place.path
              << std::endl;
    return place;
}
