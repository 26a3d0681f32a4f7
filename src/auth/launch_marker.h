// The launch marker handed to the engine in "$SYSUIDP" when the service itself
// authenticated the user: these two control bytes, then the engine's own process
// ID in decimal. Engines test for the same pair (docs/engine-interface.md).
#pragma once

#include <string_view>

inline constexpr char kLaunchMarkerPrefix[] = "\x01\x02";
inline constexpr std::string_view kLaunchMarker{kLaunchMarkerPrefix, 2};
