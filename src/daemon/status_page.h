// The HTML status page a login service serves to an HTTP GET on its port.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "daemon/service_totals.h"
#include "net/csocket.h"

// Text made safe to place in HTML element content or a quoted attribute.
std::string htmlEscape(std::string_view text);

// When the listener started, as "2026-01-31 23:59:59 UTC", and how long ago
// `now` is from then, as "<days>d hh:mm:ss"; "&nbsp;" when it is not known.
std::string startText(std::time_t started);
std::string uptimeText(std::time_t started, std::time_t now);

// The whole HTTP response: header, then the page describing the service;
// `figures` are further rows (name, value) shown after the login totals.
std::string statusPageResponse(const std::string& serviceName, const CKesuDConfig& config, const LoginCounter& logins,
                               const std::vector<std::pair<std::string, std::string>>& figures = {});

// Sends `page` and closes the connection; the rest of the request is never read.
void handleHTTP(CSocket& socket, const std::string& page);
