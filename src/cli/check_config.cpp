// `ukesud -check NAME`: everything a start checks before it binds its port, and nothing more.
#include <exception>
#include <iostream>
#include <string>

#include "cli/dispatch.h"
#include "config/config.h"
#include "config/helpers.h"
#include "config/settings.h"
#include "net/tls_context.h"

bool runCheck(const char* servicePath, std::vector<std::string>& lines) {
    const std::string path = serviceArgument(servicePath);

    std::string serviceName, directory;
    // Must come before loadConfig, which works with the name and directory obtained here.
    moveToServiceDirectory(path.c_str(), serviceName, directory);
    CKesuDConfig config;
    const Findings findings = config.loadConfig(serviceName, directory);
    lines = printedLines(findings);
    bool ok = !hasErrors(findings);
    // Certificate files are tried only once the settings have no errors, and only for a Login
    // service. The context is dropped at once; what counts is whether making it throws.
    if (ok && serviceSettingsFrom(config).type == ServiceType::Login) {
        try {
            createServerContext(tlsSettingsFrom(config));
        } catch (const std::exception& e) {
            lines.push_back(std::string("Error - ") + e.what());
            ok = false;
        }
    }
    // The verdict is the last line, after the findings and any TLS error, and agrees with the
    // returned value.
    lines.push_back("Configuration of " + serviceName + (ok ? " is valid" : " fails the check"));
    return ok;
}

int checkService(const char* servicePath) {
    std::vector<std::string> lines;
    const bool ok = runCheck(servicePath, lines);
    for (const std::string& line : lines) std::cerr << line << std::endl;
    return ok ? 0 : 1;
}
