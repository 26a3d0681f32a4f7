#include <strings.h>

#include <cstring>

#include "cli/dispatch.h"

bool lookForHelp(int argc, const char** argv) {
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg) continue;
        if (::strncasecmp(arg, "-h", 2) == 0 || ::strncasecmp(arg, "--h", 3) == 0 ||
            std::strncmp(arg, "-?", 2) == 0 || std::strncmp(arg, "/?", 2) == 0)
            return true;
    }
    return false;
}
