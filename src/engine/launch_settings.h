// What starting an engine takes from the configuration, read once when the
// service starts (and again at a reload) instead of through the configuration's
// case-insensitive map at every login, with the accounts and groups it names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/identity_rules.h"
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

    // Who the engine runs as: where its user ID and groups come from, by the
    // authentication method and the identity settings (config/identity_rules.h).
    IdentityDecision identity;

    // The fixed identities above, looked up once and again when the account files change.
    AccountBook accounts;
};

// Reads the settings and resolves the accounts and groups they name.
LaunchSettings launchSettingsFrom(const CKesuDConfig& config);
