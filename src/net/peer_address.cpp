#include "net/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

std::string PeerAddress::text() const { return host + " port " + std::to_string(port); }

PeerAddress peerAddressOf(const sockaddr* address, socklen_t length) {
    PeerAddress peer{"local", 0};
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) peer = {text, ntohs(in.sin_port)};
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
        const void* bytes = mapped ? static_cast<const void*>(in6.sin6_addr.s6_addr + 12) : &in6.sin6_addr;
        if (::inet_ntop(mapped ? AF_INET : AF_INET6, bytes, text, sizeof text)) peer = {text, ntohs(in6.sin6_port)};
    }
    return peer;
}

PeerAddress peerAddressOf(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {"local", 0};
    return peerAddressOf(reinterpret_cast<const sockaddr*>(&address), length);
}
