// How a service's last reload ended, for "-reload" to wait for and show:
// "/var/run/" + service name + ".reload", written by the service after each
// SIGHUP it handles. The first line is "<pid> <number> ok" or "<pid> <number>
// refused" (the service's process ID, then how many reloads it has handled);
// the lines after it are what the service logged for that reload.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ReloadOutcome {
    pid_t pid = 0;
    unsigned long number = 0;  // from 1, counted by the process
    bool applied = false;      // the new configuration is in force
    std::vector<std::string> lines;

    bool operator==(const ReloadOutcome&) const = default;
};

std::string reloadOutcomePath(const std::string& serviceName);

// The file's text; `lines` must hold no line break.
std::string reloadOutcomeText(const ReloadOutcome& outcome);
// The outcome a text of that form says; nothing for any other text.
std::optional<ReloadOutcome> parseReloadOutcome(std::string_view text);

// Replaces the file with `outcome` (mode 0644, never through a link or another
// user's file); false with errno set when that fails.
bool writeReloadOutcome(const std::string& path, const ReloadOutcome& outcome);
// The outcome in the file, when there is one of that form.
std::optional<ReloadOutcome> readReloadOutcome(const std::string& path);
