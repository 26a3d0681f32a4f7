#include "util/trusted_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

std::string ownerProblem(const struct stat& st, uid_t owner) {
    if (st.st_uid == 0 || st.st_uid == owner) return {};
    return "is owned by user ID " + std::to_string(st.st_uid) + ", neither root nor the service's owner";
}

std::string checkDirectory(const char* dir, uid_t owner) {
    struct stat st {};
    if (::stat(dir, &st) != 0) return std::string("directory ") + dir + " cannot be examined: " + std::strerror(errno);
    if (std::string problem = ownerProblem(st, owner); !problem.empty()) return std::string("directory ") + dir + " " + problem;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return std::string("directory ") + dir + " is writable by group or others";
    return {};
}

// Every directory above an absolute `path`, from the root down.
std::string checkDirectoriesAbove(std::string_view path, uid_t owner) {
    if (std::string problem = checkDirectory("/", owner); !problem.empty()) return problem;
    std::pmr::string dir;
    dir.reserve(path.size());
    for (size_t slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        dir.assign(path.substr(0, slash));
        if (std::string problem = checkDirectory(dir.c_str(), owner); !problem.empty()) return problem;
    }
    return {};
}

std::pmr::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return std::pmr::string(path);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::pmr::string(path);
    std::pmr::string whole(cwd);
    whole.append(1, '/').append(path);
    return whole;
}

template <class Text>
bool readAll(int fd, Text& content) {
    content.clear();
    struct stat st {};
    // Read in place, into room for what the file says it holds and one byte more,
    // which tells its end without growing the string for another read.
    const size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 8192;
    content.resize(expected);
    size_t have = 0;
    for (;;) {
        if (have == content.size()) content.resize(content.size() * 2);
        const ssize_t got = ::read(fd, content.data() + have, content.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            content.resize(have);
            return got == 0;
        }
        have += static_cast<size_t>(got);
    }
}

}  // namespace

TrustedFile openTrustedForRead(const std::string& path, uid_t owner) {
    TrustedFile opened;
    UniqueFd& fd = opened.fd;
    std::string& why = opened.refusal;
    // Not blocking on a FIFO: the file's kind is checked before anything is read.
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return opened;

    const std::pmr::string written = absolute(path);
    why = checkDirectoriesAbove(written, owner);
    if (why.empty()) {
        std::pmr::string real(PATH_MAX, '\0');
        if (::realpath(written.c_str(), real.data()) == nullptr) {
            why = "its real path cannot be found: " + std::string(std::strerror(errno));
        } else {
            real.resize(std::strlen(real.c_str()));
            if (written != real) why = checkDirectoriesAbove(real, owner);
        }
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

bool readWholeFile(int fd, std::string& content) { return readAll(fd, content); }

bool readWholeFile(int fd, std::pmr::string& content) { return readAll(fd, content); }
