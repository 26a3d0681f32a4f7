#include "util/file_limit.h"

#include <algorithm>
#include <fstream>

std::optional<rlimit> raiseFileLimit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const rlimit started = limit;
    rlim_t ceiling = 0;
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    if (nrOpen >> ceiling && ceiling > 0) wanted = std::min(wanted, ceiling);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        const rlimit raised{wanted, wanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return started;
    }
    // What the hard limit allows is as far as an unprivileged process goes; a
    // refusal leaves the limit as it was, which fileLimit then tells.
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_cur != started.rlim_cur) (void)::setrlimit(RLIMIT_NOFILE, &limit);
    return started;
}

rlim_t fileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? (1u << 20) : limit.rlim_cur;
}
