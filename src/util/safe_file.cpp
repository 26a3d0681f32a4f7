#include "util/safe_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/login_path.h"

UniqueFd openOwnedForWrite(const std::string& path, bool truncate, bool append, mode_t mode) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (append) flags |= O_APPEND;
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // A second name for the file may be a hard link planted to make root write elsewhere.
    if (st.st_uid != ::geteuid() || st.st_nlink > 1) {
        errno = EPERM;
        return UniqueFd();
    }
    // O_NONBLOCK only guarded the open against a planted FIFO; on the regular
    // file it is now it changes nothing, so a refusal to clear it does no harm.
    (void)setNonBlocking(fd.get(), false);
    if (truncate && ::ftruncate(fd.get(), 0) != 0) return UniqueFd();
    return fd;
}

bool overwriteOwnedFile(const std::string& path, std::string_view data, mode_t mode) {
    UniqueFd fd = openOwnedForWrite(path, true, false, mode);
    return fd && ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), data) && ::close(fd.release()) == 0;
}

LOGIN_PATH bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {

// The refusals of openOwnedForWrite, for a name that is there already.
int refusalOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_uid != ::geteuid() || st.st_nlink > 1) return EPERM;
    return 0;
}

}  // namespace

UniqueFd replaceOwnedFile(const std::string& path, mode_t mode, int flags) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (int refusal = refusalOf(st)) {
            errno = refusal;
            return UniqueFd();
        }
        if (::unlink(path.c_str()) != 0) return UniqueFd();
    } else if (errno != ENOENT) {
        return UniqueFd();
    }
    // Whatever appears at the name in the meantime is someone else's: refused.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, mode));
    // The umask may have taken bits off; it never adds any.
    if (fd && ::fchmod(fd.get(), mode) != 0) return UniqueFd();
    return fd;
}

bool writeOwnedFile(const std::string& path, std::string_view data, mode_t mode) {
    const UniqueFd fd = replaceOwnedFile(path, mode);
    return fd && writeAll(fd.get(), data);
}

bool replaceFileWhole(const std::string& path, std::string_view data, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (int refusal = refusalOf(st)) {
            errno = refusal;
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    std::string fresh = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(fresh.data(), O_CLOEXEC));  // a new name of this user's, mode 0600
    if (!fd) return false;
    bool written = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), data) && ::fsync(fd.get()) == 0;
    if (written) written = ::close(fd.release()) == 0;
    if (written && ::rename(fresh.c_str(), path.c_str()) == 0) return true;
    const int err = errno;
    (void)::unlink(fresh.c_str());  // what failed is the write; the fresh name is only left behind
    errno = err;
    return false;
}

std::string describeOpenFailure(const std::string& path, int err) {
    struct stat st {};
    if (err != ENOENT && ::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
        if (!S_ISREG(st.st_mode)) return "it is not a regular file";
        if (st.st_uid != ::geteuid()) {
            // Null when the user ID has no account entry; the text then gives the number alone.
            const passwd* owner = ::getpwuid(st.st_uid);
            return "it belongs to another user (" + (owner ? std::string(owner->pw_name) + ", " : std::string()) +
                   "uid " + std::to_string(st.st_uid) + ")";
        }
        if (st.st_nlink > 1) return "it has a second name (a hard link)";
    }
    return std::strerror(err);
}
