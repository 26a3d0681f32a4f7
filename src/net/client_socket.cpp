#include "net/client_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "util/login_path.h"

// An option the system refuses is not worth the connection: the options only
// tune it (no packet filling delay, detection of a dead peer), so a refusal is
// passed over and the client is served as the socket is.
LOGIN_PATH void configureClientSocket(const ClientSocketOptions& options, int clientSocket) {
    const int one = 1;
    if (options.noDelay) (void)::setsockopt(clientSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!options.keepAlive) return;
    (void)::setsockopt(clientSocket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPIDLE, &options.keepIdle, sizeof options.keepIdle);
    (void)::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPINTVL, &options.keepInterval, sizeof options.keepInterval);
    (void)::setsockopt(clientSocket, IPPROTO_TCP, TCP_KEEPCNT, &options.keepCount, sizeof options.keepCount);
}

void resetOnClose(int clientSocket) {
    const linger reset{1, 0};
    (void)::setsockopt(clientSocket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}
