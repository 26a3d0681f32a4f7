// The address and port a connection came from, as the logs show it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/inet_address.h"

// The peer of a connected IPv4 or IPv6 socket; nothing for any other.
std::optional<Endpoint> peerEndpointOf(int socket);

// Room for the longest peerText: an address, " port " and five digits.
inline constexpr size_t kPeerTextSize = kInetAddressTextSize + 12;

// "192.0.2.7 port 40312" (as endpointText writes it); "local port 0" for a peer
// the network would not name, such as the other end of a local socket. Written
// into `out` without allocating, for the login's log lines and summary.
std::string_view peerText(const std::optional<Endpoint>& peer, char (&out)[kPeerTextSize]);
