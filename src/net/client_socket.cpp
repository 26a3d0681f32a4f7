#include "net/client_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "config/typed_values.h"
#include "util/login_path.h"
#include "util/text.h"

ClientSocketOptions clientSocketOptionsFrom(const CKesuDConfig& config) {
    ClientSocketOptions options;
    options.noDelay = icmp(config["TCPNoDelay"], "true");
    options.keepAlive = icmp(config["TCPEnableKeepAlive"], "true");
    if (options.keepAlive) {
        const auto setting = [&](const char* key, std::uint64_t fallback) {
            return static_cast<int>(numberValue(key, config[key]).value_or(fallback));
        };
        options.keepIdle = setting("TCPKeepIdle", options.keepIdle);
        options.keepInterval = setting("TCPKeepInterval", options.keepInterval);
        options.keepCount = setting("TCPKeepCount", options.keepCount);
    }
    return options;
}

LOGIN_PATH void configureClientSocket(const ClientSocketOptions& options, int clientSocket) {
    int one = 1;
    if (options.noDelay) ::setsockopt(clientSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.keepAlive) {
        ::setsockopt(clientSocket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPIDLE, &options.keepIdle, sizeof options.keepIdle);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPINTVL, &options.keepInterval, sizeof options.keepInterval);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPCNT, &options.keepCount, sizeof options.keepCount);
    }
}

void configureClientSocket(const CKesuDConfig& config, int clientSocket) {
    configureClientSocket(clientSocketOptionsFrom(config), clientSocket);
}
