// The names every service knows, and the nearest of them to a name it does not,
// so that a misspelt key or option is pointed out instead of silently dropped.
#pragma once

#include <string>
#include <string_view>

#include "config/findings.h"
#include "config/proptype.h"

// A key of the property table, "ServiceDisableODBC", or a hidden key ("*...",
// which stays free for debugging and installation settings).
bool isKnownProperty(std::string_view key);

// The property nearest to `name` by edit distance, letter case aside.
std::string nearestProperty(std::string_view name);
// The installer option nearest to `name` (a property or a short name such as "port").
std::string nearestOption(std::string_view name);

// A remark (a Warning) for each key of `read` that no service knows, naming
// the nearest property; `fileName` is where it was read.
Findings unknownKeyFindings(const propType& read, const std::string& fileName);
