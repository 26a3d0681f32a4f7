#include "cli/dispatch.h"
#include "util/text.h"

// Only these words ask for help: an option such as -HandshakeTimeout=10 is a setting.
bool lookForHelp(int argc, const char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg) continue;
        for (const char* word : {"-h", "-help", "--help", "-?", "/?"})
            if (icmp(arg, word)) return true;
    }
    return false;
}
