// Reading the launch settings once, and the fixed identities they name.
#include "engine/launch_settings.h"

#include <cstdlib>

#include "config/helpers.h"
#include "config/typed_values.h"
#include "util/text.h"

namespace {

// A value that matches no rule becomes Unknown instead of falling back to a default, and
// planIdentity turns that into a refused start while the matching switch is on. The raw values are
// kept because the refusal lines quote them.
void readIdentityRules(LaunchSettings& settings, const CKesuDConfig& config) {
    using GroupRule = LaunchSettings::GroupRule;
    using UserRule = LaunchSettings::UserRule;

    // Anything but "false" leaves switching on, an empty value included.
    settings.switchGroups = !icmp(config["ImpersonateGID"], "false");
    const std::string& group = config["ImpersonateGroup"];
    settings.groupValue = group;
    if (icmp(group, "LogonUser") || icmp(group, "LogonGroup")) {
        settings.groupRule = GroupRule::Logon;
    } else if (icmp(group, "User")) {
        settings.groupRule = GroupRule::User;
    } else if (icmp(group, "ServiceOwner") || icmp(group, "ServiceGroup")) {
        settings.groupRule = GroupRule::Service;
    } else if (icmp(group, "NamedGroup", 10)) {
        // The 10 is the length of "NamedGroup", so only the beginning is compared and the names
        // may follow it. A list that comes out empty is refused later, in planGroups.
        settings.groupRule = GroupRule::Named;
        settings.namedGroups = splitGroupNames(extractValue(group));
    } else {
        settings.groupRule = GroupRule::Unknown;
    }

    settings.switchUser = !icmp(config["ImpersonateUID"], "false");
    const std::string& user = config["ImpersonateUser"];
    settings.userValue = user;
    if (icmp(user, "LogonUser")) {
        settings.userRule = UserRule::Logon;
    } else if (icmp(user, "ServiceOwner")) {
        settings.userRule = UserRule::ServiceOwner;
    } else if (icmp(user, "NamedUser", 9)) {
        settings.userRule = UserRule::Named;
        settings.namedUser = extractValue(user);
    } else {
        settings.userRule = UserRule::Unknown;
    }
}

// Only what the rules will ask for at a login.
void resolveFixedIdentities(LaunchSettings& settings) {
    using GroupRule = LaunchSettings::GroupRule;
    using UserRule = LaunchSettings::UserRule;
    const bool userGroups = settings.switchGroups && settings.groupRule == GroupRule::User;
    // The service owner matters only for its groups: under this rule planUser adds no step, so no
    // user ID is needed.
    const bool owner = userGroups && settings.userRule == UserRule::ServiceOwner;
    std::vector<std::string> accounts;
    // A named user is needed for its user ID, for its groups, or both. With "ImpersonateUID" false
    // and the group rule User it is still looked up. The logon user is absent here because
    // planIdentity looks it up at each login.
    if (settings.userRule == UserRule::Named && (settings.switchUser || userGroups))
        accounts.push_back(settings.namedUser);
    std::vector<std::string> groups;
    if (settings.switchGroups && settings.groupRule == GroupRule::Named) groups = settings.namedGroups;
    settings.accounts.resolve(owner, std::move(accounts), std::move(groups));
}

}  // namespace

LaunchSettings launchSettingsFrom(const CKesuDConfig& config) {
    LaunchSettings settings;
    settings.forkFirst = !icmp(config["*DontForkEngine"], "true");
    const std::string& sleep = config["*SleepAfterFork"];
    // Being set and being a number are separate: "30" sleeps 30 seconds, while "abc" or "-5" gives
    // 0, so the process announces the sleep but doesn't pause.
    settings.sleepAfterFork = !sleep.empty();
    const int seconds = std::atoi(sleep.c_str());
    settings.sleepSeconds = seconds > 0 ? static_cast<unsigned>(seconds) : 0;
    settings.handsOnPassword = icmp(config["AuthenticationMethod"], "Kesu-User");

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
        // An empty setting adds no argument at all, not a bare "-db=". A database "sales" becomes
        // "-db=sales", and the table's order is the order of the arguments.
        if (value.empty()) continue;
        std::string argument = item.prefix;
        argument += value;
        settings.configuredArgs.push_back(std::move(argument));
    }
    settings.startupFields = !icmp(config["ServiceEnableCmds"], "false");
    // Without a usable number the mask stays unset, and the engine inherits the service's own.
    if (const auto mask = numberValue("Umask", config["Umask"])) settings.mask = static_cast<mode_t>(*mask);
    settings.environment = config.m_environment;

    readIdentityRules(settings, config);
    // Depends on the rules and names just read; run earlier, it would resolve for the default
    // rules.
    resolveFixedIdentities(settings);
    return settings;
}
