// Helpers for service paths and for the values of the configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Splits a service path into its name and its directory ("./" when it has
// none) and makes that directory the working directory.
void moveToServiceDirectory(const char* servicePath, std::string& nameDst, std::string& pathDst);
// The argument of a value written Name(argument); empty when it has none.
std::string extractValue(const std::string& value);
// The group names of a NamedGroup list, split at every ',', ';' or ':' (runs of separators count as one).
std::vector<std::string> splitGroupNames(const std::string& list);

// The service PAM authenticates against when none is named.
inline constexpr const char* kDefaultPamService = "ukesud";
