/*
 * Opens a file and checks it through the descriptor, so that the file examined is the one written,
 * then writes the data in as many calls as needed.
 */
#include "config/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

UniqueFd openOwnedForWrite(const std::string& path, bool truncate, bool append, mode_t mode) {
    // O_TRUNC must stay out: open would empty the file before the checks below.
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
    // O_NONBLOCK only guarded the open against a planted FIFO.
    int fl = ::fcntl(fd.get(), F_GETFL);
    // From here on writes block as usual; writeAll treats EAGAIN as an error.
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    if (truncate && ::ftruncate(fd.get(), 0) != 0) return UniqueFd();
    return fd;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write leaves the rest for the next round: 4 of 10 bytes written leaves 6.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool writeOwnedFile(const std::string& path, std::string_view data, mode_t mode) {
    UniqueFd fd = openOwnedForWrite(path, true, false, mode);
    // On false the old content may already be gone.
    return fd && writeAll(fd.get(), data);
}
