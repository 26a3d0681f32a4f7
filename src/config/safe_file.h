// Opening files the daemon writes as root, often in world-writable /tmp.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "config/unique_fd.h"

// Opens (creating with `mode` when absent) a regular file for writing without
// following a symbolic link at its last component, and refuses a file owned by
// another user than the effective one or with a second (hard-linked) name. With `truncate` the content is dropped
// only after those checks passed. Returns an invalid UniqueFd with errno set on
// refusal (ELOOP for a link, EPERM for a foreign owner, EINVAL for a non-regular file).
UniqueFd openOwnedForWrite(const std::string& path, bool truncate, bool append = false, mode_t mode = 0644);

// Writes all of `data`, retrying short writes and EINTR; false on error.
bool writeAll(int fd, std::string_view data);

// Replaces the content of `path` (opened as above) with `data`; false on any failure.
bool writeOwnedFile(const std::string& path, std::string_view data, mode_t mode = 0644);
