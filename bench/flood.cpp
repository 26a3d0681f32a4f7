// Connection flooder: opens connections at a steady rate from one or many source
// addresses and holds each until the service closes it or the time is up.
// Prints one line: opened, failed connects, closed by the service within the run,
// and for logins how many were accepted and refused.
//
//   bench-flood -port=N [-source=127.0.0.2] [-sources=COUNT] [-v6=PREFIX] [-rate=R per second]
//               [-seconds=S] [-total=N] [-mode=hold|close|login] [-speak=BYTES]
//               [-user=U] [-password=P] [-threads=T]
// -sources: COUNT consecutive IPv4 addresses from -source, taken in turn.
// -v6:      every connection from its own address of the /64 PREFIX (such as fd00:5::) to [::1];
//           the prefix must be routed to the loopback device as local (IPV6_FREEBIND binds it).
// -mode:    hold (default) holds the connection, after sending -speak bytes of a login block;
//           close closes it at once, before any byte; login sends a whole login block, reads the
//           verdict and holds an accepted login without a word to its engine (T threads in parallel).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "kesu_client.h"

namespace {

struct Target {
    int port = 0;
    bool v6 = false;
    in_addr firstSource{};
    unsigned sources = 1;
    in6_addr prefix{};
};

int connectOnce(const Target& t, unsigned index, std::minstd_rand& random) {
    if (t.v6) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        from.sin6_addr = t.prefix;
        for (int i = 8; i < 16; ++i) from.sin6_addr.s6_addr[i] = static_cast<std::uint8_t>(random());
        to.sin6_port = htons(static_cast<uint16_t>(t.port));
        to.sin6_addr = in6addr_loopback;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(ntohl(t.firstSource.s_addr) + index % t.sources);
    to.sin_port = htons(static_cast<uint16_t>(t.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// Logins with -threads workers sharing the pace: each accepted one is kept, unspoken to.
void floodLogins(const Target& t, const kesu::LoginBlock& block, double rate, double seconds, long total, int threads) {
    std::atomic<long> started{0}, accepted{0}, refused{0}, failed{0};
    std::mutex keptLock;
    std::vector<std::unique_ptr<kesu::Connection>> kept;
    const auto start = bench::Clock::now();
    const auto interval = std::chrono::duration<double>(1.0 / rate);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([&] {
            for (;;) {
                const long n = started++;
                if ((total > 0 && n >= total) || bench::secondsSince(start) >= seconds) return;
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<bench::Clock::duration>(interval * static_cast<double>(n)));
                try {
                    char source[INET_ADDRSTRLEN];
                    in_addr from{htonl(ntohl(t.firstSource.s_addr) + static_cast<unsigned>(n) % t.sources)};
                    ::inet_ntop(AF_INET, &from, source, sizeof source);
                    auto c = std::make_unique<kesu::Connection>("127.0.0.1", t.port, 10, source);
                    if (!c->sendAll(block.data(), block.size())) throw kesu::ClientError("send");
                    if (c->readVerdict().accepted) {
                        ++accepted;
                        std::lock_guard<std::mutex> hold(keptLock);
                        kept.push_back(std::move(c));
                    } else {
                        ++refused;
                    }
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    for (auto& w : workers) w.join();
    // The accepted ones are held to the end of the run.
    if (!kept.empty())
        std::this_thread::sleep_until(start + std::chrono::duration_cast<bench::Clock::duration>(
                                                  std::chrono::duration<double>(seconds)));
    std::printf("opened=%ld failed=%ld accepted=%ld refused=%ld seconds=%.3f\n", accepted + refused, failed.load(),
                accepted.load(), refused.load(), bench::secondsSince(start));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const bench::Options options(argc, argv);
        Target t;
        t.port = static_cast<int>(options.number("port", 0));
        const std::string source = options.text("source", "127.0.0.2");
        t.sources = static_cast<unsigned>(options.number("sources", 1));
        const std::string v6 = options.text("v6", "");
        const double rate = options.real("rate", 500);
        const double seconds = options.real("seconds", 5);
        const long total = options.number("total", 0);
        const std::string mode = options.text("mode", "hold");
        const long speak = options.number("speak", 0);
        if (t.port <= 0 || rate <= 0 || seconds <= 0 || t.sources == 0) throw std::invalid_argument("-port is required");
        if (mode != "hold" && mode != "close" && mode != "login") throw std::invalid_argument("-mode is hold, close or login");
        if (::inet_pton(AF_INET, source.c_str(), &t.firstSource) != 1) throw std::invalid_argument("-source is IPv4");
        if (!v6.empty()) {
            t.v6 = true;
            if (::inet_pton(AF_INET6, v6.c_str(), &t.prefix) != 1) throw std::invalid_argument("-v6 is an IPv6 prefix");
        }

        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        kesu::LoginRequest request;
        request.user = options.text("user", "bench");
        request.password = options.text("password", "bench-secret");
        request.host = "floodhost";
        const kesu::LoginBlock block = kesu::buildLoginBlock(request);
        if (mode == "login") {
            floodLogins(t, block, rate, seconds, total, static_cast<int>(options.number("threads", 8)));
            return 0;
        }

        std::minstd_rand random(static_cast<unsigned>(::getpid()));
        std::vector<int> held;
        size_t opened = 0, failed = 0, closed = 0;
        const auto start = bench::Clock::now();
        const auto interval = std::chrono::duration<double>(1.0 / rate);
        auto next = start;
        while (bench::secondsSince(start) < seconds && (total == 0 || static_cast<long>(opened + failed) < total)) {
            const int fd = connectOnce(t, static_cast<unsigned>(opened + failed), random);
            if (fd < 0) {
                ++failed;
            } else if (mode == "close") {
                ::close(fd);
                ++opened;
            } else {
                if (speak > 0) (void)::send(fd, block.data(), static_cast<size_t>(std::min<long>(speak, block.size())), MSG_NOSIGNAL);
                held.push_back(fd);
                ++opened;
            }
            if (opened % 64 == 0) closed += reapClosed(held);
            next += std::chrono::duration_cast<bench::Clock::duration>(interval);
            std::this_thread::sleep_until(next);
        }
        // With -total the connections opened are held until the time is up.
        while (bench::secondsSince(start) < seconds && !held.empty()) {
            closed += reapClosed(held);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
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
