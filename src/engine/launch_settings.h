// What starting an engine takes from the configuration, read once when the
// service starts (and again at a reload) instead of through the configuration's
// case-insensitive map at every login, with the accounts and groups it names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/account_book.h"

struct LaunchSettings {
    bool forkFirst = true;        // false with "*DontForkEngine" true
    bool sleepAfterFork = false;  // "*SleepAfterFork" set
    unsigned sleepSeconds = 0;
    bool handsOnPassword = false;  // Kesu-User: the engine gets the typed password, not the launch marker

    std::string executable;                   // "KesuExecutable"
    std::vector<std::string> configuredArgs;  // "-ap=" and the rest, for the settings that are not empty
    bool startupFields = true;                // "ServiceEnableCmds" not false
    std::optional<mode_t> mask;               // "Umask"
    propType environment;                     // the environment file's entries

    // "ImpersonateGID"/"ImpersonateGroup"; the value as configured for the log lines.
    bool switchGroups = true;
    enum class GroupRule { Logon, User, Service, Named, Unknown };
    GroupRule groupRule = GroupRule::User;
    std::string groupValue;
    std::vector<std::string> namedGroups;  // NamedGroup(...), in order

    // "ImpersonateUID"/"ImpersonateUser" (the rule names the desired user even when
    // the user is not switched: the User group rule takes that user's groups).
    bool switchUser = true;
    enum class UserRule { Logon, ServiceOwner, Named, Unknown };
    UserRule userRule = UserRule::Logon;
    std::string userValue;
    std::string namedUser;  // NamedUser(...)

    // The fixed identities above, looked up once and again when the account files change.
    AccountBook accounts;
};

// Reads the settings and resolves the accounts and groups they name.
LaunchSettings launchSettingsFrom(const CKesuDConfig& config);
