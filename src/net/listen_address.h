// Where a service listens: its "ListenAddress" made into a socket address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

struct ListenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    // "::" takes IPv4 clients too; every other IPv6 address takes IPv6 only.
    bool dualStack = false;
    std::string text;  // the address as the service log shows it

    int family() const { return address.ss_family; }
};

// An IPv4 or IPv6 address, or a host name resolved now (its first address);
// empty means every IPv4 address. Throws Error naming the value when it is
// neither an address nor a name that resolves.
ListenAddress resolveListenAddress(const std::string& value, std::uint16_t port);
