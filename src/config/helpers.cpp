#include "config/helpers.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

void moveToServiceDirectory(const char* servicePath, std::string& nameDst, std::string& pathDst) {
    const std::string path(servicePath);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        nameDst = path;
        pathDst = "./";
        return;
    }
    nameDst = path.substr(slash + 1);
    pathDst = path.substr(0, slash + 1);
    // A directory we cannot enter leaves relative names resolving here; the
    // missing configuration file then reports the problem.
    if (::chdir(pathDst.c_str()) != 0) {
    }
}

bool icmp(const std::string& left, const std::string& right) {
    return ::strcasecmp(left.c_str(), right.c_str()) == 0;
}

bool icmp(const std::string& left, const std::string& right, size_t len) {
    return ::strncasecmp(left.c_str(), right.c_str(), len) == 0;
}

std::string extractValue(const std::string& value) {
    const size_t open = value.find('(');
    if (open == std::string::npos) return {};
    std::string inner = value.substr(open + 1);
    if (!inner.empty() && inner.back() == ')') inner.pop_back();
    return inner;
}

std::vector<std::string> splitGroupNames(const std::string& list) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t start = list.find_first_not_of(",;:", pos);
        if (start == std::string::npos) break;
        const size_t end = list.find_first_of(",;:", start);
        names.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        pos = end == std::string::npos ? list.size() : end;
    }
    return names;
}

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
bool isExecutableFile(const std::string& exeFileName) {
    struct stat st {};
    if (::stat(exeFileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid == ::getuid()) return (st.st_mode & S_IXUSR) != 0;
    if (st.st_gid == ::getgid()) return (st.st_mode & S_IXGRP) != 0;
    return (st.st_mode & S_IXOTH) != 0;
}

std::string findExecutable(const std::string& exeName, const std::string& programPath) {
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

void trimTrailing(std::string& str, int (*functor)(int)) {
    while (!str.empty() && functor(static_cast<unsigned char>(str.back()))) str.pop_back();
}
