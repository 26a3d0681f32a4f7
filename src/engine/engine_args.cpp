// The engine's argument vector and environment, and their lines in the service log.
#include <cstring>
#include <string>

#include "ukesu/engine_interface.h"
#include "engine/launch_plan.h"
#include "util/login_path.h"
#include "util/text.h"

namespace {

// "-name=value" for a startup field of the login block, without its trailing
// blanks and NULs and up to its first NUL; nothing for a blank field.
LOGIN_PATH void addFieldIfNotBlank(LaunchPlan& plan, const char* name, const char* value, size_t len) {
    while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\0')) --len;
    if (len == 0) return;
    std::pmr::string arg;
    arg.reserve(2 + std::strlen(name) + len);
    arg.append(1, '-').append(name).append(1, '=').append(value, strnlen(value, len));
    plan.addArgument(arg);
}

constexpr std::string_view kUser = "$SYSUID";
constexpr std::string_view kPassword = "$SYSUIDP";
constexpr std::string_view kTransport = "$SSL_TYPE";

// One variable's line in the environment's part of the log. The password, or
// the launch marker, never reaches the log; nor do the values of the
// environment file (database passwords, keys) or of a PAM session, which show
// masked as on the status page. The login's own entries are no secret.
LOGIN_PATH void logEnvironmentEntry(std::pmr::string& log, std::string_view name, std::string_view value, bool password) {
    if (!name.empty() && name[0] == 'x') return;
    log.append(1, '\t');
    appendOneLine(log, name);
    if (!password) {
        log.append(1, '=');
        if (icmp(name, kUser) || icmp(name, kTransport))
            appendOneLine(log, value);
        else if (!value.empty())
            log.append("********");
    }
    log.append(1, '\n');
}

}  // namespace

LOGIN_PATH std::string_view handedOnPassword(const LaunchSettings& settings, const tmnet_login_blk& login) {
    if (settings.handsOnPassword) return loginView(login.login_passwd);
    return kLaunchMarker;
}

LOGIN_PATH void planEnvironment(LaunchPlan& plan, const LaunchSettings& settings, const tmnet_login_blk& login,
                     eSSLRequest sslType) {
    // The login's own variables, in the environment file's order; one the file names too (in any
    // letter case) keeps the file's spelling and takes the login's value.
    const char transport = sslType == SSL_REQUIRE_SSL ? 'S' : 'P';
    const struct {
        std::string_view name;
        std::string_view value;
    } own[] = {
        {kTransport, std::string_view(&transport, 1)},
        {kUser, loginView(login.login_user)},
        {kPassword, handedOnPassword(settings, login)},
    };
    const bool marker = !settings.handsOnPassword;
    const ci_less less;

    plan.environment.reserve(settings.environment.size() + std::size(own));
    plan.logText.reserve(plan.logText.size() + 64 + 24 * (settings.environment.size() + std::size(own)));
    plan.logLine("Environment");
    const auto add = [&](std::string_view name, std::string_view value) {
        const bool password = icmp(name, kPassword);
        plan.addEnvironment(name, value, password && marker);
        logEnvironmentEntry(plan.logText, name, value, password);
    };
    size_t next = 0;
    for (const auto& [name, value] : settings.environment) {
        while (next < std::size(own) && less(own[next].name, name)) {
            add(own[next].name, own[next].value);
            ++next;
        }
        if (next < std::size(own) && icmp(own[next].name, name)) {
            add(name, own[next].value);
            ++next;
            continue;
        }
        add(name, value);
    }
    for (; next < std::size(own); ++next) add(own[next].name, own[next].value);
    plan.environmentLogEnd = plan.logText.size();
}

void addSessionEnvironment(LaunchPlan& plan, const LaunchSettings& settings,
                           const std::vector<std::pair<std::string, std::string>>& session) {
    std::pmr::string lines;
    for (const auto& [name, value] : session) {
        // The service's own variables win, in any letter case, as its environment file's names do.
        if (settings.environment.count(name) != 0 || icmp(name, kUser) || icmp(name, kPassword) ||
            icmp(name, kTransport))
            continue;
        plan.addEnvironment(name, value, false);
        logEnvironmentEntry(lines, name, value, false);
    }
    // In the environment's part of the log, after the service's own.
    plan.logText.insert(plan.environmentLogEnd, lines);
    plan.environmentLogEnd += lines.size();
    plan.finish();
}

LOGIN_PATH void planArguments(LaunchPlan& plan, const LaunchSettings& settings, const tmnet_login_blk& login,
                   int engineSocket) {
    plan.arguments.reserve(2 + settings.configuredArgs.size() + 4);
    plan.addArgument(settings.executable);
    plan.addArgument("-f=", engineSocket);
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

    for (const std::pmr::string& arg : plan.arguments) {
        plan.logText.append(1, '"');
        appendOneLine(plan.logText, arg);
        plan.logText.append("\"\n");
    }
    plan.logLine("<null>");
}
