// The open-file limit of a service that holds many descriptors at once.
#pragma once

#include <sys/resource.h>

#include <optional>

// Raises this process's open-file limit to `wanted` descriptors, the hard limit
// too where the process may (never past the system's fs.nr_open), and otherwise
// the soft limit to the hard one. The limit there was before, for processes
// started later to get back; nothing when it cannot be read.
std::optional<rlimit> raiseFileLimit(rlim_t wanted);

// The soft limit now: 1048576 for no limit, 1024 when it cannot be read.
rlim_t fileLimit();
