// Login load generator: C clients, each logging in again and again until the time is up;
// one login is connect, optional TLS, login block, verdict, the engine's greeting, close.
// Prints one line: logins, errors, seconds, logins/s, and the p50/p99 latency in ms.
//
//   bench-login-load -port=N [-concurrency=C] [-seconds=S] [-user=U] [-password=P]
//                    [-protocol=kesu|inetd] [-tls] [-refused] [-source=ADDRESS]
// kesu:  the service's protocol; with -tls the SSL request 04 'S' comes first and the
//        greeting arrives in plain after the close notifications.
// inetd: no verdict, the engine greets at once; with -tls the whole connection is TLS.
// -refused: each login is meant to be refused; one ends with the refusal's text.
// -source: the local address the clients connect from (a loopback address such as 127.0.0.9).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "kesu_client.h"
#include "tls_client.h"

namespace {

struct Settings {
    int port = 0;
    int concurrency = 1;
    double seconds = 3;
    bool inetd = false;
    bool tls = false;
    bool refused = false;
    std::string source;
    kesu::LoginBlock block{};
};

// The demo engine's greeting is a report whose last line is "END".
bool readGreeting(kesu::Connection& connection) {
    std::string seen;
    char buffer[4096];
    for (;;) {
        const int got = connection.readSome(buffer, sizeof buffer);
        if (got <= 0) return false;
        seen.append(buffer, static_cast<size_t>(got));
        if (seen.size() >= 4 && seen.compare(seen.size() - 4, 4, "END\n") == 0) return true;
    }
}

bool loginOnce(const Settings& s, kesu::TlsClient* tls) {
    kesu::Connection connection("127.0.0.1", s.port, 10, s.source);
    if (s.tls && !s.inetd) {
        if (connection.requestSSL('S') != 'S') return false;
    }
    if (s.tls) {
        tls->handshake(connection.fd());
        connection.useStream(tls);
    }
    if (!connection.sendAll(s.block.data(), s.block.size())) return false;
    if (!s.inetd) {
        const kesu::Verdict verdict = connection.readVerdict();
        if (s.refused) return !verdict.accepted && !verdict.text.empty();
        if (!verdict.accepted) return false;
        if (s.tls) {
            if (!tls->finish()) return false;
            connection.useStream(nullptr);
        }
    }
    return readGreeting(connection);
}

struct Result {
    std::vector<double> latencies;  // ms
    long errors = 0;
    std::string firstError;
};

void client(const Settings& s, bench::Clock::time_point deadline, Result& result) {
    std::unique_ptr<kesu::TlsClient> tls;
    if (s.tls) tls = std::make_unique<kesu::TlsClient>(kesu::TlsClientOptions{});
    while (bench::Clock::now() < deadline) {
        const auto start = bench::Clock::now();
        bool ok = false;
        try {
            ok = loginOnce(s, tls.get());
            if (!ok && result.firstError.empty()) result.firstError = "login refused or cut short";
        } catch (const std::exception& e) {
            if (result.firstError.empty()) result.firstError = e.what();
        }
        if (ok) {
            result.latencies.push_back(bench::secondsSince(start) * 1000.0);
        } else {
            ++result.errors;
            usleep(1000);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    try {
        const bench::Options options(argc, argv);
        s.port = static_cast<int>(options.number("port", 0));
        s.concurrency = static_cast<int>(options.number("concurrency", 1));
        s.seconds = options.real("seconds", 3);
        const std::string protocol = options.text("protocol", "kesu");
        if (protocol != "kesu" && protocol != "inetd") throw std::invalid_argument("-protocol is kesu or inetd");
        s.inetd = protocol == "inetd";
        s.tls = options.has("tls");
        s.refused = options.has("refused");
        s.source = options.text("source", "");
        kesu::LoginRequest request;
        request.user = options.text("user", "bench");
        request.password = options.text("password", "bench-secret");
        request.host = "benchhost";
        s.block = kesu::buildLoginBlock(request);
        if (s.port <= 0 || s.concurrency <= 0 || s.seconds <= 0) throw std::invalid_argument("-port is required");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-login-load: %s\n", e.what());
        return 2;
    }

    std::vector<Result> results(static_cast<size_t>(s.concurrency));
    std::vector<std::thread> threads;
    const auto start = bench::Clock::now();
    const auto deadline = start + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(s.seconds));
    for (auto& r : results) threads.emplace_back(client, std::cref(s), deadline, std::ref(r));
    for (auto& t : threads) t.join();
    const double elapsed = bench::secondsSince(start);

    std::vector<double> all;
    long errors = 0;
    std::string firstError;
    for (const auto& r : results) {
        all.insert(all.end(), r.latencies.begin(), r.latencies.end());
        errors += r.errors;
        if (firstError.empty()) firstError = r.firstError;
    }
    std::sort(all.begin(), all.end());
    std::printf("logins=%zu errors=%ld seconds=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f\n", all.size(), errors, elapsed,
                static_cast<double>(all.size()) / elapsed, bench::percentile(all, 50), bench::percentile(all, 99));
    if (errors > 0) std::fprintf(stderr, "bench-login-load: %ld failed logins, first: %s\n", errors, firstError.c_str());
    return all.empty() ? 1 : 0;
}
