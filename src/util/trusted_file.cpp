#include "util/trusted_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

std::string ownerProblem(const struct stat& st, uid_t owner) {
    if (st.st_uid == 0 || st.st_uid == owner) return {};
    return "is owned by user ID " + std::to_string(st.st_uid) + ", neither root nor the service's owner";
}

std::string checkDirectory(const std::string& dir, uid_t owner) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return "directory " + dir + " cannot be examined: " + std::strerror(errno);
    if (std::string problem = ownerProblem(st, owner); !problem.empty()) return "directory " + dir + " " + problem;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "directory " + dir + " is writable by group or others";
    return {};
}

// Every directory above an absolute `path`, from the root down.
std::string checkDirectoriesAbove(const std::string& path, uid_t owner) {
    if (std::string problem = checkDirectory("/", owner); !problem.empty()) return problem;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (std::string problem = checkDirectory(path.substr(0, slash), owner); !problem.empty()) return problem;
    return {};
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

TrustedFile openTrustedForRead(const std::string& path, uid_t owner) {
    TrustedFile opened;
    UniqueFd& fd = opened.fd;
    std::string& why = opened.refusal;
    // Not blocking on a FIFO: the file's kind is checked before anything is read.
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return opened;

    const std::string written = absolute(path);
    why = checkDirectoriesAbove(written, owner);
    if (why.empty()) {
        std::unique_ptr<char, decltype(&::free)> real(::realpath(written.c_str(), nullptr), &::free);
        if (real == nullptr)
            why = "its real path cannot be found: " + std::string(std::strerror(errno));
        else if (written != real.get())
            why = checkDirectoriesAbove(real.get(), owner);
    }
    if (why.empty()) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            why = "it cannot be examined: " + std::string(std::strerror(errno));
        else if (!S_ISREG(st.st_mode))
            why = "it is not a regular file";
        else if (std::string problem = ownerProblem(st, owner); !problem.empty())
            why = "it " + problem;
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            why = "it is writable by group or others";
    }
    if (!why.empty()) {
        fd.reset();
        return opened;
    }
    // O_NONBLOCK only guarded the open against a planted FIFO; on the regular
    // file it is now it changes nothing, so a refusal to clear it does no harm.
    (void)setNonBlocking(fd.get(), false);
    return opened;
}

bool readWholeFile(int fd, std::string& content) {
    content.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}
