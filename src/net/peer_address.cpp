#include "net/peer_address.h"

#include <sys/socket.h>

std::optional<Endpoint> peerEndpointOf(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return endpointFrom(reinterpret_cast<const sockaddr*>(&address), length);
}

std::string peerText(const std::optional<Endpoint>& peer) {
    return peer ? endpointText(*peer) : std::string("local port 0");
}
