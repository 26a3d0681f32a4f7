#include "net/client_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "util/text.h"

void configureClientSocket(const CKesuDConfig& config, int clientSocket) {
    int one = 1;
    if (icmp(config["TCPNoDelay"], "true")) ::setsockopt(clientSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (icmp(config["TCPEnableKeepAlive"], "true")) {
        int idle = 300, interval = 60, count = 8;
        const std::string& idleText = config["TCPKeepIdle"];
        const std::string& intervalText = config["TCPKeepInterval"];
        const std::string& countText = config["TCPKeepCount"];
        if (!idleText.empty()) idle = std::atoi(idleText.c_str());
        if (!intervalText.empty()) interval = std::atoi(intervalText.c_str());
        if (!countText.empty()) count = std::atoi(countText.c_str());
        ::setsockopt(clientSocket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
}
