// Connection flooder: opens idle TCP connections from one source address at a
// steady rate and holds each until the service closes it or the time is up.
// Prints one line: opened, failed connects, closed by the service within the run.
//
//   bench-flood -port=N [-source=127.0.0.2] [-rate=R per second] [-seconds=S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace {

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. The
// connect blocks, so a slow answer holds up the caller's loop.
int connectFrom(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding first fixes the source address the service sees. The source port stays 0, which
    // leaves the choice of a free one to the system.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Drops the connections the service has closed; returns how many.
size_t reapClosed(std::vector<int>& held) {
    std::vector<pollfd> polls;
    polls.reserve(held.size());
    for (int fd : held) polls.push_back({fd, POLLIN, 0});
    // The zero timeout makes this a snapshot that does not delay the opening loop. When nothing is
    // ready, or poll fails, held stays as it was.
    if (polls.empty() || ::poll(polls.data(), polls.size(), 0) <= 0) return 0;
    size_t closed = 0;
    std::vector<int> open;
    for (const pollfd& p : polls) {
        // Nothing is read here, so any event counts as a close: end of stream, hangup, error or
        // incoming data.
        if (p.revents != 0) {
            ::close(p.fd);
            ++closed;
        } else {
            open.push_back(p.fd);
        }
    }
    // Only descriptors still open stay in held, so main neither polls nor closes one a second
    // time.
    held.swap(open);
    return closed;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const bench::Options options(argc, argv);
        const int port = static_cast<int>(options.number("port", 0));
        const std::string source = options.text("source", "127.0.0.2");
        const double rate = options.real("rate", 500);
        const double seconds = options.real("seconds", 5);
        if (port <= 0 || rate <= 0 || seconds <= 0) throw std::invalid_argument("-port is required");

        // Each held connection costs a descriptor: the defaults of 500 a second for 5 seconds can
        // need 2500, so the soft limit is raised to the hard one.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::vector<int> held;
        size_t opened = 0, failed = 0, closed = 0;
        const auto start = bench::Clock::now();
        const auto interval = std::chrono::duration<double>(1.0 / rate);
        auto next = start;
        while (bench::secondsSince(start) < seconds) {
            const int fd = connectFrom(source, port);
            if (fd < 0) ++failed;
            else {
                held.push_back(fd);
                ++opened;
            }
            // A pass polls every held descriptor, so it is not made after each success. Failed
            // attempts leave opened unchanged, so passes repeat while it rests on a multiple of
            // 64, 0 included.
            if (opened % 64 == 0) closed += reapClosed(held);
            // The schedule advances from its own last step, not from the present time. At 500 a
            // second the step is 2 ms, and after a 5 ms connect the following attempts start
            // without a sleep until the schedule is caught up.
            next += std::chrono::duration_cast<bench::Clock::duration>(interval);
            std::this_thread::sleep_until(next);
        }
        // This last pass must come before the loop below, so that closes by the service since the
        // previous pass are counted and those made here are not.
        closed += reapClosed(held);
        for (int fd : held) ::close(fd);
        std::printf("opened=%zu failed=%zu closed_by_service=%zu seconds=%.3f\n", opened, failed, closed,
                    bench::secondsSince(start));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-flood: %s\n", e.what());
        return 2;
    }
}
