// Opening a file the daemon trusts for what it says, such as a password file:
// nobody but root and the service's owner may be able to change it.
#pragma once

#include <sys/types.h>

#include <memory_resource>
#include <string>

#include "util/unique_fd.h"

// What openTrustedForRead found: the file open for reading, or why not.
struct TrustedFile {
    UniqueFd fd;          // invalid unless the file is trusted and open
    std::string refusal;  // what is wrong with it (a directory is named, the file is "it");
                          // empty when the file could not be opened at all, errno then set
};

// Opens `path` for reading when the file is a regular file, it and every
// directory above it (along the path as written and along the real path a
// link leads to) are owned by root or `owner`, and none of them is writable by
// group or others; a directory with the sticky bit may be, since nobody can
// then rename or remove what another user owns in it.
TrustedFile openTrustedForRead(const std::string& path, uid_t owner);

// The whole content of an open file; false on a read error.
bool readWholeFile(int fd, std::string& content);
bool readWholeFile(int fd, std::pmr::string& content);
