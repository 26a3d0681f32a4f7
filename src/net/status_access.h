// Who may see a service's status page and its figures at /metrics.
#pragma once

#include <optional>

#include "util/inet_address.h"

// `viewers` is "StatusPageFrom" (NegotiationSettings, LogMonitorSettings). True
// when `client` may see the page and the figures: the list is empty, or holds
// the client's address. A client whose address is not known (nothing) is let in
// only when everyone is. Behind a balancer the client is the one its
// PROXY header names, never the balancer.
bool mayViewStatus(const AddressList& viewers, const std::optional<InetAddress>& client);
