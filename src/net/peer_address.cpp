#include "net/peer_address.h"

#include <optional>

#include "util/login_path.h"

std::string PeerAddress::text() const { return std::string(host) + " port " + std::to_string(port); }

PeerAddress peerAddressOf(const sockaddr* address, socklen_t length) {
    const std::optional<Endpoint> endpoint = endpointFrom(address, length);
    return endpoint ? peerAddressOf(*endpoint) : PeerAddress{"local", 0};
}

LOGIN_PATH PeerAddress peerAddressOf(const Endpoint& endpoint) {
    char text[kInetAddressTextSize];
    return {std::pmr::string(text, formatInetAddress(endpoint.address, text)), endpoint.port};
}

PeerAddress peerAddressOf(int socket) {
    const std::optional<Endpoint> endpoint = peerEndpointOf(socket);
    return endpoint ? peerAddressOf(*endpoint) : PeerAddress{"local", 0};
}

std::optional<Endpoint> peerEndpointOf(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return endpointFrom(reinterpret_cast<const sockaddr*>(&address), length);
}
