// The address and port a connection came from, as the logs show it.
#pragma once

#include <optional>
#include <string>

#include "util/inet_address.h"

// The peer of a connected IPv4 or IPv6 socket; nothing for any other.
std::optional<Endpoint> peerEndpointOf(int socket);

// "192.0.2.7 port 40312" (endpointText); "local port 0" for a peer the network
// would not name, such as the other end of a local socket.
std::string peerText(const std::optional<Endpoint>& peer);
