// The floor for the log monitor: one select loop over a listener and its clients that
// splits each connection into length-prefixed frames, skips the four opening frames and
// appends every later payload to one file, written in large blocks and whenever no
// client has more to read.
//
//   bench-floor-log PORT FILE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

struct Client {
    std::string pending;  // bytes of a frame not complete yet
    int frames = 0;
};

void flushTo(int file, std::string& out) {
    if (!out.empty() && write(file, out.data(), out.size()) < 0) std::perror("bench-floor-log: write");
    out.clear();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-floor-log PORT FILE\n");
        return 2;
    }
    const int file = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (file < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 100) != 0) {
        std::perror("bench-floor-log");
        return 1;
    }
    std::map<int, Client> clients;
    std::string out;
    static char buffer[64 * 1024];
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        int highest = listener;
        for (const auto& [fd, c] : clients) FD_SET(fd, &ready), highest = std::max(highest, fd);
        timeval now{0, 0};
        // Data waiting to be written: only look whether anything is ready, else write it.
        if (select(highest + 1, &ready, nullptr, nullptr, out.empty() ? nullptr : &now) <= 0) {
            flushTo(file, out);
            continue;
        }
        if (FD_ISSET(listener, &ready)) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && fd < FD_SETSIZE) clients[fd];
            else if (fd >= 0) close(fd);
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (!FD_ISSET(it->first, &ready)) {
                ++it;
                continue;
            }
            const ssize_t got = read(it->first, buffer, sizeof buffer);
            if (got <= 0) {
                close(it->first);
                it = clients.erase(it);
                continue;
            }
            Client& c = it->second;
            c.pending.append(buffer, static_cast<size_t>(got));
            size_t at = 0;
            while (c.pending.size() - at >= 4) {
                const auto* h = reinterpret_cast<const unsigned char*>(c.pending.data() + at);
                const size_t length = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
                if (c.pending.size() - at - 4 < length) break;
                if (length > 0 && ++c.frames > 4) out.append(c.pending, at + 4, length);
                at += 4 + length;
            }
            c.pending.erase(0, at);
            if (out.size() >= 256 * 1024) flushTo(file, out);
            ++it;
        }
    }
}
