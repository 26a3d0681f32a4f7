// The engine's argument vector and environment, and their lines in the service log.
#include <cstring>
#include <string>

#include "ukesu/engine_interface.h"
#include "engine/launch_plan.h"
#include "util/text.h"

namespace {

// "-name=value" for a startup field of the login block, without its trailing
// blanks and NULs and up to its first NUL; nothing for a blank field.
void addFieldIfNotBlank(LaunchPlan& plan, const char* name, const char* value, size_t len) {
    while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\0')) --len;
    if (len == 0) return;
    std::string arg = "-";
    arg += name;
    arg += '=';
    arg.append(value, strnlen(value, len));
    plan.addArgument(std::move(arg));
}

// One variable's line in the environment's part of the log. The password, or
// the launch marker, never reaches the log; nor do the values of the
// environment file (database passwords, keys) or of a PAM session, which show
// masked as on the status page. The login's own entries are no secret.
void logEnvironmentEntry(LaunchPlan& plan, const std::string& name, const std::string& value, bool password) {
    if (!name.empty() && name[0] == 'x') return;
    if (password)
        plan.logLine('\t' + oneLine(name));
    else if (icmp(name, "$SYSUID") || icmp(name, "$SSL_TYPE"))
        plan.logLine('\t' + oneLine(name) + '=' + oneLine(value));
    else
        plan.logLine('\t' + oneLine(name) + '=' + maskedValue(value));
}

}  // namespace

std::string handedOnPassword(const LaunchSettings& settings, const tmnet_login_blk& login) {
    if (settings.handsOnPassword) return loginText(login.login_passwd);
    return std::string(kLaunchMarker);
}

void planEnvironment(LaunchPlan& plan, const LaunchSettings& settings, const tmnet_login_blk& login,
                     eSSLRequest sslType) {
    propType environment = settings.environment;
    environment["$SYSUID"] = loginText(login.login_user);
    environment["$SYSUIDP"] = handedOnPassword(settings, login);
    environment["$SSL_TYPE"].assign(1, sslType == SSL_REQUIRE_SSL ? 'S' : 'P');
    const bool marker = !settings.handsOnPassword;

    plan.logLine("Environment");
    for (const auto& [name, value] : environment) {
        const bool password = icmp(name, "$SYSUIDP");
        plan.addEnvironment(name, value, password && marker);
        logEnvironmentEntry(plan, name, value, password);
    }
    plan.environmentLogEnd = plan.logText.size();
}

void addSessionEnvironment(LaunchPlan& plan, const LaunchSettings& settings,
                           const std::vector<std::pair<std::string, std::string>>& session) {
    std::string lines;
    for (const auto& [name, value] : session) {
        // The service's own variables win, in any letter case, as its environment file's names do.
        if (settings.environment.count(name) != 0 || icmp(name, "$SYSUID") || icmp(name, "$SYSUIDP") ||
            icmp(name, "$SSL_TYPE"))
            continue;
        plan.addEnvironment(name, value, false);
        const size_t before = plan.logText.size();
        logEnvironmentEntry(plan, name, value, false);
        lines += plan.logText.substr(before);
        plan.logText.resize(before);
    }
    // In the environment's part of the log, after the service's own.
    plan.logText.insert(plan.environmentLogEnd, lines);
    plan.environmentLogEnd += lines.size();
    plan.finish();
}

void planArguments(LaunchPlan& plan, const LaunchSettings& settings, const tmnet_login_blk& login,
                   int engineSocket) {
    plan.addArgument(settings.executable);
    plan.addArgument("-f=" + std::to_string(engineSocket));
    for (const std::string& argument : settings.configuredArgs) plan.addArgument(argument);

    const char* startup = login.login_startup;
    if (std::memcmp(startup, "-fms_server", 11) == 0) {
        plan.addArgument("-fms_server");
    } else if (std::memcmp(startup, "-odbc_server", 12) == 0) {
        plan.addArgument("-odbc_server");
    } else if (settings.startupFields) {
        addFieldIfNotBlank(plan, "ap", startup, 3);
        addFieldIfNotBlank(plan, "db", startup + 3, 3);
        addFieldIfNotBlank(plan, "type", startup + 6, 10);
        addFieldIfNotBlank(plan, "process", startup + 16, 30);
    }

    for (const std::string& arg : plan.arguments) plan.logLine('"' + oneLine(arg) + '"');
    plan.logLine("<null>");
}
