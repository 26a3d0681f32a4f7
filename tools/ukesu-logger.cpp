// ukesu-logger: sends audit events to a log monitor service.
//
//   ukesu-logger [--host=ADDRESS] [--name=NAME] PORT [EVENT...]
//
// Each EVENT argument, or else each line of standard input, becomes one event,
// followed by a line feed so that every event starts on a line of its own. The
// exit status is 0 only when the log monitor has taken every event: after the
// last one the connection is ended and the monitor's own orderly close awaited.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "log_client.h"

namespace {

int usage() {
    std::cerr << "usage: ukesu-logger [--host=ADDRESS] [--name=NAME] PORT [EVENT...]\n"
                 "  Sends each EVENT, or else each line of standard input, to the log monitor\n"
                 "  listening on PORT (default host 127.0.0.1), one event per line.\n";
    return 2;
}

bool option(const char* arg, const char* name, std::string& value) {
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    value = arg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string name = "ukesu-logger";
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (!option(argv[i], "--host", host) && !option(argv[i], "--name", name)) return usage();
    }
    if (i >= argc) return usage();
    char* end = nullptr;
    long port = std::strtol(argv[i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0' || port <= 0 || port > 65535) return usage();
    ++i;

    try {
        kesu::LogClient client(host, static_cast<int>(port), name);
        auto send = [&](std::string event) {
            event.push_back('\n');
            if (!client.sendEvent(event)) {
                std::cerr << "Error - the log monitor did not take the event\n";
                return false;
            }
            return true;
        };
        if (i < argc) {
            for (; i < argc; ++i)
                if (!send(argv[i])) return 1;
        } else {
            std::string line;
            while (std::getline(std::cin, line))
                if (!send(line)) return 1;
        }
        if (!client.finish()) {
            std::cerr << "Error - the log monitor did not take the events\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "Error - " << e.what() << "\n";
        return 1;
    }
    return 0;
}
