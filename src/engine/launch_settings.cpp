// Reading the launch settings once, and the fixed identities they name.
#include "engine/launch_settings.h"

#include <cstdlib>

#include "config/typed_values.h"
#include "util/text.h"

namespace {

// Only what the decision will ask for at a login.
void resolveFixedIdentities(LaunchSettings& settings) {
    using UserFrom = IdentityDecision::UserFrom;
    using GroupsFrom = IdentityDecision::GroupsFrom;
    const IdentityDecision& identity = settings.identity;
    std::vector<std::string> accounts;
    if (identity.user == UserFrom::NamedAccount || identity.groups == GroupsFrom::NamedAccount)
        accounts.push_back(identity.namedUser);
    std::vector<std::string> groups;
    if (identity.groups == GroupsFrom::NamedGroups) groups = identity.namedGroups;
    settings.accounts.resolve(identity.groups == GroupsFrom::ServiceAccount, std::move(accounts), std::move(groups));
}

}  // namespace

LaunchSettings launchSettingsFrom(const CKesuDConfig& config) {
    LaunchSettings settings;
    settings.forkFirst = !icmp(config["*DontForkEngine"], "true");
    const std::string& sleep = config["*SleepAfterFork"];
    settings.sleepAfterFork = !sleep.empty();
    const int seconds = std::atoi(sleep.c_str());
    settings.sleepSeconds = seconds > 0 ? static_cast<unsigned>(seconds) : 0;
    settings.identity = decideIdentity(config.m_values);
    settings.handsOnPassword = settings.identity.method == AuthMethodValue::Kind::KesuUser;

    settings.executable = config["KesuExecutable"];
    static constexpr struct {
        const char* key;
        const char* prefix;
    } kConfigured[] = {
        {"KesuApplication", "-ap="},
        {"KesuDatabase", "-db="},
        {"KesuProcessType", "-type="},
        {"KesuProcessName", "-proc="},
    };
    for (const auto& item : kConfigured) {
        const std::string& value = config[item.key];
        if (value.empty()) continue;
        std::string argument = item.prefix;
        argument += value;
        settings.configuredArgs.push_back(std::move(argument));
    }
    settings.startupFields = !icmp(config["ServiceEnableCmds"], "false");
    if (const auto mask = numberValue("Umask", config["Umask"])) settings.mask = static_cast<mode_t>(*mask);
    settings.environment = config.m_environment;

    resolveFixedIdentities(settings);
    return settings;
}
