// The PROXY header (versions 1 and 2) that a load balancer puts in front of the
// bytes it relays, telling the service whose connection it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/csocket.h"
#include "util/inet_address.h"

struct ProxyHeader {
    enum class Kind {
        Relayed,  // the balancer relays a TCP connection from `source`
        Local,    // version 2 LOCAL: the balancer's own connection, a health check
        Unknown,  // version 1 UNKNOWN, or version 2 for another kind of connection
    };
    Kind kind = Kind::Unknown;
    int version = 0;
    Endpoint source;       // the client, for Relayed
    Endpoint destination;  // the address the client reached, for Relayed
    size_t length = 0;     // bytes of the header, its line end included
};

// What the bytes received so far make of a header.
struct ProxyScan {
    enum class State { NeedMore, Complete, Malformed };
    State state = State::NeedMore;
    // NeedMore: bytes still to read, every one of which belongs to the header
    // (so reading them never takes any of the relayed bytes).
    size_t need = 0;
    ProxyHeader header;   // Complete
    std::string problem;  // Malformed: what is wrong
};

// Scans the first bytes of a connection. Anything that does not match the
// protocol exactly is Malformed, as early as the bytes show it.
ProxyScan scanProxyHeader(std::span<const std::uint8_t> bytes);

// Reads a header off the connection, exactly its bytes and nothing after them.
// Complete or Malformed; a stream that ends or is interrupted (the handshake
// alarm) before the header is whole is Malformed as truncated.
ProxyScan readProxyHeader(CSocket& socket);

// True when the opening bytes of a login are those of a PROXY header
// (version 1 or 2): at least the first 6 are needed.
bool looksLikeProxyHeader(const char* opening, size_t length);
