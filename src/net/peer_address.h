// The address and port a connection came from, as the logs show it.
#pragma once

#include <sys/socket.h>

#include <memory_resource>
#include <optional>
#include <string>

#include "util/inet_address.h"

struct PeerAddress {
    std::pmr::string host;  // "192.0.2.7", "2001:db8::1"; "local" for a socket that is not TCP
    unsigned port = 0;

    // "192.0.2.7 port 40312"
    std::string text() const;
};

// An IPv4 client that reached an IPv6 socket shows as the IPv4 address it is.
PeerAddress peerAddressOf(const sockaddr* address, socklen_t length);
PeerAddress peerAddressOf(const Endpoint& endpoint);
// The peer of a connected socket ("local" when it has none the network would name).
PeerAddress peerAddressOf(int socket);
// The peer of a connected IPv4 or IPv6 socket; nothing for any other.
std::optional<Endpoint> peerEndpointOf(int socket);
