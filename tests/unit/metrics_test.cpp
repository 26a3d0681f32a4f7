#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/metrics_page.h"
#include "daemon/service_totals.h"
#include "daemon/status_page.h"
#include "net/http_request.h"
#include "util/metrics_text.h"
#include "util/unique_fd.h"
#include "util/version.h"

using namespace std::string_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RequestLine, Parses) {
    struct Case {
        std::string line;
        std::optional<std::string> path;  // nothing: not a request line
    };
    const std::vector<Case> cases = {
        {"GET /metrics HTTP/1.1", "/metrics"},
        {"GET /metrics?name[]=x&y HTTP/1.0", "/metrics"},
        {"GET /?a HTTP/1.1", "/"},
        {"GET / HTTP/1.1", "/"},
        {"GET /metrics/ HTTP/1.1", "/metrics/"},
        {"M-SEARCH.x /a HTTP/9.9", "/a"},
        {"GET /metrics", std::nullopt},           // no version
        {"GET  /metrics HTTP/1.1", std::nullopt},  // two blanks
        {"GET /metrics HTTP/1.1 ", std::nullopt},
        {"GET metrics HTTP/1.1", std::nullopt},    // not origin form
        {"GET http://h/metrics HTTP/1.1", std::nullopt},
        {"GET /met\x01rics HTTP/1.1", std::nullopt},
        {"GET /metrics\tHTTP/1.1", std::nullopt},
        {"GET /metrics HTTP/11", std::nullopt},
        {"GET /metrics http/1.1", std::nullopt},
        {"G(T /metrics HTTP/1.1", std::nullopt},
        {" /metrics HTTP/1.1", std::nullopt},
        {"", std::nullopt},
        {"GET /metrics HTTP/1.1\r", std::nullopt},  // the line end is the reader's
        {"GET /me\0trics HTTP/1.1"s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto request = parseRequestLine(c.line);
        ASSERT_EQ(request.has_value(), c.path.has_value());
        if (request) {
            EXPECT_EQ(request->path, *c.path);
        }
    }
    const auto request = parseRequestLine("GET /metrics HTTP/1.1");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->major, 1);
    EXPECT_EQ(request->minor, 1);
    EXPECT_TRUE(isMetricsPath("/metrics"));
    EXPECT_FALSE(isMetricsPath("/metrics/"));
    EXPECT_FALSE(isMetricsPath("/Metrics"));
}

// The reader takes the line and nothing after it, and gives up on an unended or overlong line.
TEST(RequestLine, ReaderStopsAtTheLineEnd) {
    struct Case {
        std::string sent;
        std::optional<std::string> line;
        std::string left;  // what stays unread on the socket
    };
    const std::string longTarget(kMaxRequestLine, 'x');
    const std::vector<Case> cases = {
        {"trics HTTP/1.1\r\nHost: a\r\n\r\n", "GET /metrics HTTP/1.1", "Host: a\r\n\r\n"},
        {"trics HTTP/1.0\nX", "GET /metrics HTTP/1.0", "X"},
        {"trics HTTP/1.1", std::nullopt, ""},
        {longTarget + " HTTP/1.1\r\n", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.substr(0, 40));
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd peer(fds[1]);
        CSocket socket(fds[0]);
        ASSERT_EQ(write(peer.get(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        shutdown(peer.get(), SHUT_WR);
        EXPECT_EQ(readRequestLine(socket, "GET /me"), c.line);
        if (!c.line) continue;
        std::string rest(64, '\0');
        const int got = socket.Read(rest.data(), rest.size());
        rest.resize(got > 0 ? static_cast<size_t>(got) : 0);
        EXPECT_EQ(rest, c.left);
    }
}

TEST(MetricsText, FamiliesAndEscaping) {
    MetricsText metrics;
    metrics.family("a_total", "counter", "Back\\slash and\nnewline \"kept\".");
    metrics.sample("a_total", {{"k", "q\"u\\o\nte"}, {"l", "2"}}, std::uint64_t{18446744073709551615u});
    metrics.gauge("b", "Gauge.", -3);
    EXPECT_EQ(metrics.text(),
              "# HELP a_total Back\\\\slash and\\nnewline \"kept\".\n"
              "# TYPE a_total counter\n"
              "a_total{k=\"q\\\"u\\\\o\\nte\",l=\"2\"} 18446744073709551615\n"
              "# HELP b Gauge.\n"
              "# TYPE b gauge\n"
              "b -3\n");
    const std::string response = metricsResponse("x 1\n");
    EXPECT_EQ(response,
              "HTTP/1.0 200 OK\r\nServer: kesudsvc\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 4\r\nConnection: close\r\n\r\nx 1\n");
}

// Every figure reaches its own sample, including those the listener writes.
TEST(LoginServiceMetrics, EveryFigureInItsSample) {
    LoginCounter logins;
    logins.share();
    logins.accept(Transport::Tls);
    logins.accept(Transport::Tls);
    logins.accept(Transport::Plain);
    logins.refuse(LoginRefusal::Authentication, Transport::Plain);
    logins.refuse(LoginRefusal::TlsRequired, Transport::Plain);
    logins.refuse(LoginRefusal::LoginKindDisabled, Transport::Tls);
    logins.engineStartFailed();
    logins.capRefused(CapRefusal::PerSourceCap);
    logins.capRefused(CapRefusal::Penalty);
    logins.capRefused(CapRefusal::Penalty);
    logins.totals().loginPhase = 4;

    const std::string text = loginServiceMetrics("sales\"8060", logins);
    for (const std::string& line : {
             "# TYPE ukesud_logins_accepted_total counter"s,
             "ukesud_logins_accepted_total{transport=\"plain\"} 1"s,
             "ukesud_logins_accepted_total{transport=\"tls\"} 2"s,
             "ukesud_logins_refused_total{reason=\"authentication\",transport=\"plain\"} 1"s,
             "ukesud_logins_refused_total{reason=\"authentication\",transport=\"tls\"} 0"s,
             "ukesud_logins_refused_total{reason=\"tls_required\",transport=\"plain\"} 1"s,
             "ukesud_logins_refused_total{reason=\"login_kind_disabled\",transport=\"tls\"} 1"s,
             "ukesud_connections_refused_total{reason=\"global_cap\"} 0"s,
             "ukesud_connections_refused_total{reason=\"per_source_cap\"} 1"s,
             "ukesud_connections_refused_total{reason=\"penalty\"} 2"s,
             "# TYPE ukesud_login_phase_connections gauge"s,
             "ukesud_login_phase_connections 4"s,
             "ukesud_engine_start_failures_total 1"s,
             "process_start_time_seconds " + std::to_string(logins.totals().startTime),
             "ukesud_build_info{version=\""s + programVersion() + "\",service=\"sales\\\"8060\"} 1",
         })
        EXPECT_TRUE(contains(text, line + "\n")) << line << "\n" << text;
    EXPECT_EQ(logins.served(), 3u);
    EXPECT_EQ(logins.rejected(), 1u);
}

TEST(StatusPageRows, ListenerStartAndUptime) {
    EXPECT_EQ(startText(0), "&nbsp;");
    EXPECT_EQ(startText(1700000000), "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(uptimeText(0, 100), "&nbsp;");
    EXPECT_EQ(uptimeText(1000, 1000), "0d 00:00:00");
    EXPECT_EQ(uptimeText(1000, 1000 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5), "2d 03:04:05");
    EXPECT_EQ(uptimeText(1000, 900), "0d 00:00:00");  // a clock set back

    LoginCounter logins;
    logins.share();
    CKesuDConfig config;
    const std::string page = statusPageResponse("svc", config, logins);
    EXPECT_TRUE(contains(page, "<tr><td class=\"th\">Listener Process ID</td><td class=\"th\">" +
                                   std::to_string(getpid()) + "</td></tr>\n"
                                   "<tr><td class=\"th\">Started</td><td class=\"th\">" +
                                   startText(logins.totals().startTime) + "</td></tr>\n"
                                   "<tr><td class=\"th\">Uptime</td><td class=\"th\">0d 00:00:0"))
        << page;
}

}  // namespace
