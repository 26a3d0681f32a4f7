#include "util/version.h"

// Set by the build from the project's version.
const char* programVersion() { return UKESUD_VERSION; }
