/* What an engine started by ukesud can rely on, for engines written in C or
   C++ (docs/engine-interface.md describes the whole interface). */
#ifndef UKESU_ENGINE_INTERFACE_H
#define UKESU_ENGINE_INTERFACE_H

/* The launch marker: "$SYSUIDP" holds these two control bytes (SOH, STX),
   followed at once by the engine's own process ID in decimal, when the service
   itself authenticated the user in "$SYSUID". */
#define UKESU_LAUNCH_MARKER "\x01\x02"
#define UKESU_LAUNCH_MARKER_LENGTH 2

#ifdef __cplusplus
#include <string_view>

inline constexpr std::string_view kLaunchMarker{UKESU_LAUNCH_MARKER, UKESU_LAUNCH_MARKER_LENGTH};
#endif

#endif
