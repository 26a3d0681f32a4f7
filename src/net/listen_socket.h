// The socket a service listens on, login service and log monitor alike.
#pragma once

#include <optional>
#include <string>

#include "config/settings.h"
#include "util/unique_fd.h"

// A socket listening on the settings' port at their address (ListenAddress) with
// their backlog; throws Error naming what failed. `shown` gets the address as the
// log shows it. `beside`: a listener of the service on the same port that stays
// open meanwhile (a reload that moves the address).
UniqueFd openListeningSocket(const ServiceSettings& settings, std::string* shown = nullptr, int beside = -1);

// ListenBacklog's value, or the system's maximum where it is not set.
int listenBacklog(std::optional<unsigned> value);
