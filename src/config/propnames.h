// The vocabulary of every service: key, default, installer option name, description.
#pragma once

#include <cstddef>
#include <string_view>

struct propDescription {
    const char* propName;
    const char* propDefault;
    const char* propCommandLineName;  // null when the installer has no option for it
    const char* propDesc;
};

inline constexpr std::size_t propCount = 61;
extern const propDescription propNames[propCount];

// The row of `key` (any letter case), or null for a key without one.
const propDescription* propertyRow(std::string_view key);
// The table's default for `key`: the one default of every property ("" without a row).
const char* propertyDefault(std::string_view key);
