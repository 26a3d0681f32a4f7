// A login service's figures for a metrics scraper (GET /metrics on its port).
#pragma once

#include <string>

#include "daemon/service_totals.h"

// The exposition text (the body of the response): logins accepted by transport, refused by reason and
// transport, connections the listener refused before their login, connection
// processes in their login phase, engine start failures, start time and build.
std::string loginServiceMetrics(const std::string& serviceName, const LoginCounter& logins);
