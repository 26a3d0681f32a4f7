#include "net/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <optional>

#include "util/error.h"
#include "util/inet_address.h"

namespace {

ListenAddress fromAddress(const InetAddress& address, std::uint16_t port) {
    ListenAddress where;
    where.text = inetAddressText(address);
    if (address.family == InetAddress::Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, address.bytes.data(), 4);
        std::memcpy(&where.address, &in, sizeof in);
        where.length = sizeof in;
        return where;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
    std::memcpy(&where.address, &in6, sizeof in6);
    where.length = sizeof in6;
    where.dualStack = IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
    return where;
}

}  // namespace

ListenAddress resolveListenAddress(const std::string& value, std::uint16_t port) {
    if (value.empty()) return fromAddress(InetAddress{}, port);
    if (const std::optional<InetAddress> literal = parseInetAddress(value)) return fromAddress(*literal, port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(value.c_str(), nullptr, &hints, &found);
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    if (rc != 0) throw Error("Can't resolve ListenAddress (" + value + "): " + ::gai_strerror(rc));
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (const std::optional<Endpoint> endpoint = endpointFrom(entry->ai_addr, entry->ai_addrlen)) {
            ListenAddress where = fromAddress(endpoint->address, port);
            // A name stands for the addresses it resolves to, never for every address.
            where.dualStack = false;
            return where;
        }
    }
    throw Error("Can't resolve ListenAddress (" + value + "): no IPv4 or IPv6 address");
}
