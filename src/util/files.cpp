#include "util/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "util/login_path.h"

bool doesFileExist(const std::string& fileName) {
    struct stat st {};
    return ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool doesDirectoryExist(const std::string& dirName) {
    struct stat st {};
    return ::stat(dirName.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Judged on the real IDs and the permission bits alone, so that the answer is
// the same for root as for anyone else.
LOGIN_PATH bool isExecutableFile(const char* exeFileName) {
    struct stat st {};
    if (::stat(exeFileName, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid == ::getuid()) return (st.st_mode & S_IXUSR) != 0;
    if (st.st_gid == ::getgid()) return (st.st_mode & S_IXGRP) != 0;
    return (st.st_mode & S_IXOTH) != 0;
}

std::string findExecutable(const std::string& exeName, const std::string& programPath) {
    // What remains ends in its slash; a program path without one leaves nothing, and the search
    // goes straight to PATH.
    std::string dir = programPath;
    while (!dir.empty() && dir.back() != '/') dir.pop_back();
    if (!dir.empty() && isExecutableFile(dir + exeName)) return dir + exeName;

    const char* path = std::getenv("PATH");
    if (!path) return {};
    const std::string search(path);
    size_t pos = 0;
    while (pos < search.size()) {
        const size_t colon = search.find(':', pos);
        const size_t end = colon == std::string::npos ? search.size() : colon;
        const std::string candidate = search.substr(pos, end - pos) + "/" + exeName;
        if (isExecutableFile(candidate)) return candidate;
        pos = end;
        while (pos < search.size() && search[pos] == ':') ++pos;
    }
    return {};
}
