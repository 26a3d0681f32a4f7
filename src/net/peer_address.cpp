#include "net/peer_address.h"

#include <sys/socket.h>

#include <cstring>

#include "util/login_path.h"
#include "util/text.h"

std::optional<Endpoint> peerEndpointOf(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return endpointFrom(reinterpret_cast<const sockaddr*>(&address), length);
}

LOGIN_PATH std::string_view peerText(const std::optional<Endpoint>& peer, char (&out)[kPeerTextSize]) {
    constexpr std::string_view kLocal = "local port 0", kPort = " port ";
    if (!peer) {
        std::memcpy(out, kLocal.data(), kLocal.size());
        return {out, kLocal.size()};
    }
    char address[kInetAddressTextSize];
    size_t size = formatInetAddress(peer->address, address);
    std::memcpy(out, address, size);
    std::memcpy(out + size, kPort.data(), kPort.size());
    size += kPort.size();
    char digits[8];
    char* const end = digits + sizeof digits;
    const char* start = decimalBefore(end, peer->port);
    std::memcpy(out + size, start, static_cast<size_t>(end - start));
    return {out, size + static_cast<size_t>(end - start)};
}
