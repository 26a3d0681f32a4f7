#include "net/client_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "config/typed_values.h"
#include "util/text.h"

void configureClientSocket(const CKesuDConfig& config, int clientSocket) {
    int one = 1;
    if (icmp(config["TCPNoDelay"], "true")) ::setsockopt(clientSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (icmp(config["TCPEnableKeepAlive"], "true")) {
        const auto setting = [&](const char* key, std::uint64_t fallback) {
            return static_cast<int>(numberValue(key, config[key]).value_or(fallback));
        };
        const int idle = setting("TCPKeepIdle", 300);
        const int interval = setting("TCPKeepInterval", 60);
        const int count = setting("TCPKeepCount", 8);
        ::setsockopt(clientSocket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
}
