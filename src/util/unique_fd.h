// Owns one file descriptor and closes it when destroyed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    // A descriptor is let go whatever close says: Linux frees it even when
    // close reports an error, so there is nothing to retry.
    void reset(int fd = -1) {
        if (m_fd >= 0) (void)::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Turns O_NONBLOCK on or off; false with errno set when the system refuses.
inline bool setNonBlocking(int fd, bool on = true) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}
