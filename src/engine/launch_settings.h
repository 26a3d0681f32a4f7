// What starting an engine takes from the configuration, read once when the
// service starts (and again at a reload) instead of through the configuration's
// case-insensitive map at every login, with the accounts and groups it names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/settings.h"
#include "engine/account_book.h"

// The configuration's values (config/settings.h), with what the engine start makes of them.
struct LaunchSettings : LaunchValues {
    bool handsOnPassword = false;  // Kesu-User: the engine gets the typed password, not the launch marker
    std::vector<std::string> configuredArgs;  // "-ap=" and the rest, for the values that are not empty

    // The fixed identities of `identity`, looked up once and again when the account files change.
    AccountBook accounts;
};

// Reads the settings and resolves the accounts and groups they name.
LaunchSettings launchSettingsFrom(const CKesuDConfig& config);
