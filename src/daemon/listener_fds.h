// Where the listener keeps the descriptors it holds for others (connections
// that have not spoken yet, the lines to connection processes, the engines it
// counts): at or above one base number, so that a new connection process lets
// go of all of them with one call, however many there are, instead of walking
// its copy of the listener's tables.
#pragma once

#include "util/unique_fd.h"

namespace listenerfds {

// Chooses the base once the open-file limit is known: half the limit, at most 1024.
void chooseBase(unsigned long fileLimit);
int base();
// The descriptor moved to the base or above (left where it is when there is no room there).
UniqueFd park(UniqueFd fd);
// In a new connection process: closes every descriptor at or above the base.
void closeParked();
// A copy of `fd` below the base (its own new number), for a connection process to keep; -1 on failure.
int unpark(int fd);

}  // namespace listenerfds
