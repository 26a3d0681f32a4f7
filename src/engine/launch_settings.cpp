// Reading the launch settings once, and the fixed identities they name.
#include "engine/launch_settings.h"

#include <utility>

namespace {

// Only what the decision will ask for at a login.
void resolveFixedIdentities(LaunchSettings& settings) {
    using UserFrom = IdentityDecision::UserFrom;
    using GroupsFrom = IdentityDecision::GroupsFrom;
    const IdentityDecision& identity = settings.identity;
    std::vector<std::string> accounts;
    // One lookup serves both uses: planUser and planAccountGroups ask the book for the same
    // namedUser, so the name is listed once even when user and groups both take it.
    if (identity.user == UserFrom::NamedAccount || identity.groups == GroupsFrom::NamedAccount)
        accounts.push_back(identity.namedUser);
    std::vector<std::string> groups;
    // A copy, since planNamedGroups still walks identity.namedGroups at each login; the move below
    // empties only this local list.
    if (identity.groups == GroupsFrom::NamedGroups) groups = identity.namedGroups;
    settings.accounts.resolve(identity.groups == GroupsFrom::ServiceAccount, std::move(accounts), std::move(groups));
}

}  // namespace

LaunchSettings launchSettingsFrom(const CKesuDConfig& config) {
    LaunchSettings settings;
    // Fills just the base part; the members LaunchSettings adds are derived from it below, so this
    // comes first.
    static_cast<LaunchValues&>(settings) = launchValuesFrom(config);
    settings.handsOnPassword = settings.identity.method == AuthMethodValue::Kind::KesuUser;
    const std::pair<const std::string&, const char*> configured[] = {
        {settings.application, "-ap="},
        {settings.database, "-db="},
        {settings.processType, "-type="},
        {settings.processName, "-proc="},
    };
    // A database of "sales" gives "-db=sales"; an empty value adds no argument.
    for (const auto& [value, prefix] : configured)
        if (!value.empty()) settings.configuredArgs.push_back(prefix + value);
    resolveFixedIdentities(settings);
    return settings;
}
