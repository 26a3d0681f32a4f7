// The vocabulary of every service: key, default, installer option name, description.
#pragma once

#include <cstddef>

struct propDescription {
    const char* propName;
    const char* propDefault;
    const char* propCommandLineName;  // null when the installer has no option for it
    const char* propDesc;
};

inline constexpr std::size_t propCount = 56;
extern const propDescription propNames[propCount];

// Values a new installation writes in place of the table's default, which stays
// what a service installed before reads when its file says nothing: safer
// choices that would otherwise move such a service's files behind its back.
struct newInstallDefault {
    const char* propName;
    const char* value;
};
inline constexpr std::size_t newInstallDefaultCount = 1;
extern const newInstallDefault newInstallDefaults[newInstallDefaultCount];
