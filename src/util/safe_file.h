// Opening files the daemon writes as root, often in world-writable /tmp.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/unique_fd.h"

// Opens (creating with `mode` when absent) a regular file for writing without
// following a symbolic link at its last component, and refuses a file owned by
// another user than the effective one or with a second (hard-linked) name. With `truncate` the content is dropped
// only after those checks passed. Returns an invalid UniqueFd with errno set on
// refusal (ELOOP for a link, EPERM for a foreign owner, EINVAL for a non-regular file).
UniqueFd openOwnedForWrite(const std::string& path, bool truncate, bool append = false, mode_t mode = 0644);

// Writes all of `data`, retrying short writes and EINTR; false on error.
bool writeAll(int fd, std::string_view data);

// Replaces `path` by a new, empty file of exactly `mode` (whatever the umask),
// opened for writing with `flags` added (O_APPEND, say): a file of this user
// with that one name is removed first, so that nobody who opened the old one
// reads what is written to the new; anything else there is refused like
// openOwnedForWrite refuses it. An invalid UniqueFd with errno set on failure.
UniqueFd replaceOwnedFile(const std::string& path, mode_t mode, int flags = 0);

// Writes `data` as the whole content of `path`, of exactly `mode` whatever the
// umask or the mode it had: opened as openOwnedForWrite opens it (the file kept,
// its content dropped), written and closed. False with errno set on any failure.
bool overwriteOwnedFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces `path` by a new file of `mode` holding `data`. A file of this user
// with that one name is removed first, so that nobody who opened the old one
// reads the new content through it; anything else there (a link, another
// user's file, a FIFO) is refused like openOwnedForWrite refuses it. False with
// errno set on any failure.
bool writeOwnedFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces `path` by a file of exactly `mode` (whatever the umask) holding
// `data`, written under a fresh name in the same directory and renamed over it:
// a reader finds the old content or the whole new one, and whoever opened the
// old file never reads the new content through it. Anything at the name that
// openOwnedForWrite would refuse is refused the same way, and nothing changes.
// False with errno set on any failure; the file at the name is then as it was.
bool replaceFileWhole(const std::string& path, std::string_view data, mode_t mode);

// Why opening `path` for writing failed with `err`, for a person: what was
// found at the name when that was the reason, otherwise the system's text.
std::string describeOpenFailure(const std::string& path, int err);
