// Opening a file the daemon trusts for what it says, such as a password file:
// nobody but root and the service's owner may be able to change it.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/unique_fd.h"

// Opens `path` for reading when the file is a regular file, it and every
// directory above it (along the path as written and along the real path a
// link leads to) are owned by root or `owner`, and none of them is writable by
// group or others; a directory with the sticky bit may be, since nobody can
// then rename or remove what another user owns in it. On refusal the result is
// invalid and `why` says what is wrong (a directory is named, the file is "it");
// when the file cannot be opened at all, `why` stays empty and errno is set.
UniqueFd openTrustedForRead(const std::string& path, uid_t owner, std::string& why);

// The whole content of an open file; false on a read error.
bool readWholeFile(int fd, std::string& content);
