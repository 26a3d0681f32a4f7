#include "net/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "net/listen_address.h"
#include "util/error.h"

namespace {

std::string systemError() { return std::strerror(errno); }

void allow(int socket, int level, int option, int on) {
    if (::setsockopt(socket, level, option, &on, sizeof on) != 0)
        throw Error("Can't set up listener socket: " + systemError());
}

}  // namespace

UniqueFd openListeningSocket(const ServiceSettings& settings, std::string* shown, int beside) {
    const std::string& port = settings.port;
    const ListenAddress where = resolveListenAddress(settings.listenAddress, settings.portNumber);
    UniqueFd socket(::socket(where.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw Error("Can't create listener socket: " + systemError());

    allow(socket.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    // Said either way, so the host's default for new sockets decides nothing.
    if (where.family() == AF_INET6) allow(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, where.dualStack ? 0 : 1);

    const int queue = listenBacklog(settings.listenBacklog);
    const auto bindAndListen = [&] {
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0) return 1;
        return ::listen(socket.get(), queue) != 0 ? 2 : 0;
    };
    int failed = bindAndListen();
    if (failed == 1 && errno == EADDRINUSE && beside >= 0) {
        // Our own listener on an overlapping address (every address before, one
        // of them now) is in the way: both allow sharing the port until the new
        // one listens and neither keeps it afterwards. Only a process of the
        // service's own user (root, which could take the port anyway) could
        // still join it later on this very address. Should the sharing not be
        // allowed, the second bind fails as the first did and says so.
        const auto share = [&](int on) {
            (void)::setsockopt(beside, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        };
        share(1);
        failed = bindAndListen();
        const int error = errno;
        share(0);
        errno = error;
    }
    if (failed == 1) {
        if (errno == EADDRINUSE)
            throw Error("Port " + port + " is being used by another process,\n" +
                        "  the command 'netstat -anp | grep " + port + "' may help identify the culprit\n");
        throw Error("Can't bind listener socket to requested port (" + port + ") on " + where.text + ": " +
                    systemError());
    }
    if (failed == 2) throw Error("Can't listen on port " + port + " on " + where.text + ": " + systemError());
    if (shown) *shown = where.text + (where.dualStack ? " (IPv6 and IPv4)" : "");
    return socket;
}

int listenBacklog(std::optional<unsigned> value) {
    if (value) return static_cast<int>(*value);
    std::ifstream maximum("/proc/sys/net/core/somaxconn");
    int backlog = 0;
    if (maximum >> backlog && backlog > 0) return backlog;
    return 4096;
}
