// A log monitor's figures for a metrics scraper (GET /metrics on its port).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logmon/logmon.h"

// The exposition text (the body of the response): log clients connected, and the
// audit sink's events written, bytes, rotations, write errors, events held and
// events lost, then the service's start time and build.
std::string logMonitorMetrics(std::string_view serviceName, std::int64_t startTime, std::uint64_t clients,
                              const lmLogSink& sink);
