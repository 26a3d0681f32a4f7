// Log load generator: N clients each send audit events of one size as fast as the
// service takes them until the time is up; the run ends when the service's file holds
// every event. Prints one line: events, seconds, events/s and MB/s (event bytes).
//
//   bench-log-load -port=P -file=PATH [-clients=N] [-size=BYTES] [-seconds=S]
//                  [-protocol=frame|syslog]
// frame:  the log monitor's protocol (opening messages, then one frame per event).
// syslog: octet-counted syslog over TCP ("LEN <13>event"), for a syslog daemon that
//         writes each message followed by a line feed.
// Either way each event takes exactly BYTES in the file.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "kesu_client.h"
#include "log_client.h"

namespace {

// An element of exactly len bytes (len >= 7).
std::string element(size_t len) { return "<e>" + std::string(len - 7, 'x') + "</e>"; }

long fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, clients = 1;
    size_t size = 200;
    double seconds = 2;
    bool syslog = false;
    std::string file;
    try {
        const bench::Options options(argc, argv);
        port = static_cast<int>(options.number("port", 0));
        clients = static_cast<int>(options.number("clients", 1));
        size = static_cast<size_t>(options.number("size", 200));
        seconds = options.real("seconds", 2);
        file = options.text("file");
        const std::string protocol = options.text("protocol", "frame");
        if (protocol != "frame" && protocol != "syslog") throw std::invalid_argument("-protocol is frame or syslog");
        syslog = protocol == "syslog";
        if (port <= 0 || file.empty() || clients <= 0 || size < 16 || seconds <= 0)
            throw std::invalid_argument("-port and -file are required, -size at least 16");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-log-load: %s\n", e.what());
        return 2;
    }

    // One batch of about 64 KiB, sent again and again with one write.
    const std::string one = syslog ? [&] {
        const std::string raw = "<13>" + element(size - 5);
        return std::to_string(raw.size()) + " " + raw;
    }()
                                   : kesu::frameLogMessage(element(size - 1) + "\n");
    const size_t perBatch = std::max<size_t>(1, 64 * 1024 / one.size());
    std::string batch;
    for (size_t i = 0; i < perBatch; ++i) batch += one;

    const long baseline = std::max(fileSize(file), 0L);
    std::vector<long> sent(static_cast<size_t>(clients), 0);
    std::atomic<int> failures{0};
    const auto start = bench::Clock::now();
    const auto deadline = start + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            try {
                kesu::Connection connection("127.0.0.1", port, 30);
                if (!syslog && !connection.sendAll(kesu::logOpening(std::to_string(getpid()), "bench"))) {
                    ++failures;
                    return;
                }
                while (bench::Clock::now() < deadline) {
                    if (!connection.sendAll(batch)) {
                        ++failures;
                        return;
                    }
                    sent[static_cast<size_t>(c)] += static_cast<long>(perBatch);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "bench-log-load: %s\n", e.what());
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();

    long events = 0;
    for (long n : sent) events += n;
    const long expected = baseline + events * static_cast<long>(size);
    const auto waitLimit = bench::Clock::now() + std::chrono::seconds(60);
    long now = fileSize(file);
    while (now < expected && bench::Clock::now() < waitLimit) {
        usleep(2000);
        now = fileSize(file);
    }
    const double elapsed = bench::secondsSince(start);
    const long written = std::max(0L, now - baseline) / static_cast<long>(size);
    std::printf("events=%ld seconds=%.3f rate=%.1f mbps=%.2f\n", written, elapsed,
                static_cast<double>(written) / elapsed,
                static_cast<double>(written) * static_cast<double>(size) / elapsed / 1e6);
    if (now < expected)
        std::fprintf(stderr, "bench-log-load: only %ld of %ld events reached %s\n", written, events, file.c_str());
    return failures > 0 || now < expected ? 1 : 0;
}
