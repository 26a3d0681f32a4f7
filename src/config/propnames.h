// The vocabulary of every service: key, default, installer option name, description.
#pragma once

#include <cstddef>

struct propDescription {
    const char* propName;
    const char* propDefault;
    const char* propCommandLineName;  // null when the installer has no option for it
    const char* propDesc;
};

inline constexpr std::size_t propCount = 60;
extern const propDescription propNames[propCount];
