// `ukesud -check NAME`: everything a start checks before it binds its port, and nothing more.
#include <exception>
#include <iostream>
#include <string>

#include "cli/dispatch.h"
#include "config/config.h"
#include "config/helpers.h"
#include "net/tls_context.h"
#include "util/text.h"

// Works in the order of a start: the settings have to load and verify before a TLS context can be
// built from them.
int checkService(const char* servicePath) {
    const std::string path = serviceArgument(servicePath);

    std::string serviceName, directory;
    moveToServiceDirectory(path.c_str(), serviceName, directory);
    CKesuDConfig config;
    // Passing false keeps loadConfig's messages on, so unknown keys in the file are reported here.
    bool ok = config.loadConfig(serviceName, directory, false);
    // The context is built only to learn whether that throws, and is then dropped.
    if (ok && !icmp(config["ServiceType"], "logmonitor")) {
        try {
            createServerContext(config);
        } catch (const std::exception& e) {
            std::cerr << "Error - " << e.what() << std::endl;
            ok = false;
        }
    }
    std::cerr << "Configuration of " << serviceName << (ok ? " is valid" : " fails the check") << std::endl;
    return ok ? 0 : 1;
}
