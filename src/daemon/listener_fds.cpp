/*
 * Keeps held descriptors at or above g_base, so closeParked can drop them with one range call.
 */
#include "daemon/listener_fds.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>

#include "util/login_path.h"

namespace listenerfds {

namespace {

int g_base = 1024;

}  // namespace

void chooseBase(unsigned long fileLimit) {
    // A limit of 1000 gives 500; 100 gives 64, not 50.
    g_base = static_cast<int>(std::clamp<unsigned long>(fileLimit / 2, 64, 1024));
}

LOGIN_PATH int base() { return g_base; }

UniqueFd park(UniqueFd fd) {
    if (!fd || fd.get() >= g_base) return fd;
    const int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, g_base);
    if (high < 0) return fd;
    return UniqueFd(high);
}

LOGIN_PATH void closeParked() { ::close_range(static_cast<unsigned>(g_base), ~0U, 0); }

// Call before closeParked, which would close the original.
LOGIN_PATH int unpark(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace listenerfds
