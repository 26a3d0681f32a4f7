/*
 * Tests the path of a metrics request, from parsing its first line and skipping its headers to the
 * text sent back, together with the figures and status rows that text is made from. Login figures
 * are set on a LoginCounter and looked up in the finished page; log monitor figures come from a
 * real sink writing to a scratch directory. Further tests feed raw bytes to lmClient to show how
 * one port tells an HTTP request from a log client by its first four bytes.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "daemon/metrics_page.h"
#include "daemon/service_totals.h"
#include "daemon/status_page.h"
#include "logmon/lm_metrics.h"
#include "logmon/logmon.h"
#include "logmon_test_util.h"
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
    // The query is cut off at the question mark, but a trailing slash stays part of the path. The
    // version must be upper-case HTTP with one digit on each side of the dot, so 9.9 passes and 11
    // does not. The case with a null byte needs the s suffix, or its string would end at the null.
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
        // Stopping here on a mismatch keeps the dereferences below valid: past this point either
        // both values are present or neither is.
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
    // The comparison is exact, in case and in the trailing slash, although the parser accepts such
    // paths.
    EXPECT_TRUE(isMetricsPath("/metrics"));
    EXPECT_FALSE(isMetricsPath("/metrics/"));
    EXPECT_FALSE(isMetricsPath("/Metrics"));
}

// The reader takes the line and its header block and nothing after them, and gives up on an unended
// or overlong line or block.
TEST(RequestLine, ReaderStopsAtTheLineAndTheHeadersEnd) {
    // Each case gives the bytes sent after the prefix "GET /me", which the test hands to the
    // reader as already received. A case without a line ends there, and its last two fields are
    // not compared.
    struct Case {
        std::string sent;
        std::optional<std::string> line;
        bool headersEnded;
        std::string left;  // what stays unread on the socket after the headers
    };
    // The target alone fills the whole bound, so the prefix and the version push the line past it.
    const std::string longTarget(kMaxRequestLine, 'x');
    // The reader gives up after exactly kMaxRequestHeaders bytes. "X: " takes three of them, so
    // three of the h characters and the four line-end bytes stay unread, which is the remainder
    // expected below.
    const std::string longHeader = "X: " + std::string(kMaxRequestHeaders, 'h') + "\r\n\r\n";
    const std::vector<Case> cases = {
        {"trics HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\nBODY", "GET /metrics HTTP/1.1", true, "BODY"},
        {"trics HTTP/1.0\n\nX", "GET /metrics HTTP/1.0", true, "X"},
        {"trics HTTP/1.0\r\n\r\n", "GET /metrics HTTP/1.0", true, ""},
        {"trics HTTP/1.0\r\nHost: a\r\n", "GET /metrics HTTP/1.0", false, ""},
        {"trics HTTP/1.0\r\n" + longHeader, "GET /metrics HTTP/1.0", false, "hhh\r\n\r\n"},
        {"trics HTTP/1.1", std::nullopt, false, ""},
        {longTarget + " HTTP/1.1\r\n", std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.substr(0, 40));
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd peer(fds[1]);
        CSocket socket(fds[0]);
        // Writing from a second thread keeps the test from blocking itself when the bytes exceed
        // the socket's buffer, since reading goes on meanwhile. Shutting down the sending side
        // gives the reader an end of stream, without which the unended cases would wait for more.
        std::thread writer([&] {
            EXPECT_EQ(write(peer.get(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
            shutdown(peer.get(), SHUT_WR);
        });
        // The prefix stands for bytes taken from the socket before the reader was called, and the
        // line returned must include it.
        EXPECT_EQ(readRequestLine(socket, "GET /me"), c.line);
        if (c.line) {
            EXPECT_EQ(skipRequestHeaders(socket), c.headersEnded);
            std::string rest(64, '\0');
            const int got = socket.Read(rest.data(), rest.size());
            // An end of stream or an error counts as nothing left; the cast is reached only for a
            // positive count.
            rest.resize(got > 0 ? static_cast<size_t>(got) : 0);
            EXPECT_EQ(rest, c.left);
        }
        // Reading on to the end of the stream lets the writer finish even when the reader gave up
        // early.
        std::string drain(65536, '\0');
        while (socket.Read(drain.data(), drain.size()) > 0) {
        }
        // The thread refers to the peer descriptor and the case, so it must end before they go out
        // of scope; destroying a thread that is not joined would also terminate the program.
        writer.join();
    }
}

TEST(MetricsText, FamiliesAndEscaping) {
    MetricsText metrics;
    // Help text escapes backslashes and newlines but keeps quotes as they are, while a label
    // value, being quoted itself, escapes quotes too.
    metrics.family("a_total", "counter", "Back\\slash and\nnewline \"kept\".");
    // This is the largest 64-bit value. Passing through a double would round it up to
    // 18446744073709551616, and a signed type would print -1.
    metrics.sample("a_total", {{"k", "q\"u\\o\nte"}, {"l", "2"}}, std::uint64_t{18446744073709551615u});
    metrics.gauge("b", "Gauge.", -3);
    EXPECT_EQ(metrics.text(),
              "# HELP a_total Back\\\\slash and\\nnewline \"kept\".\n"
              "# TYPE a_total counter\n"
              "a_total{k=\"q\\\"u\\\\o\\nte\",l=\"2\"} 18446744073709551615\n"
              "# HELP b Gauge.\n"
              "# TYPE b gauge\n"
              "b -3\n");
    // The body "x 1" with its newline is four bytes, which is the Content-Length expected.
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
    // The global cap is left untouched on purpose of the check below: a reason that never occurred
    // must still have its sample, with the value 0.
    logins.capRefused(CapRefusal::PerSourceCap);
    logins.capRefused(CapRefusal::Penalty);
    logins.capRefused(CapRefusal::Penalty);
    logins.capRefused(CapRefusal::Displaced);
    // These two figures are set directly in the shared totals rather than through a counting
    // method.
    logins.totals().loginPhase = 4;
    logins.totals().penaltiesNotKept = 3;

    // The quote in the service name must come out escaped in the build info label.
    const std::string text = loginServiceMetrics("sales\"8060", logins);
    // Each line is searched for together with its newline, so an expected 1 is not satisfied by a
    // 10.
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
             "ukesud_connections_refused_total{reason=\"displaced\"} 1"s,
             "# TYPE ukesud_penalty_charges_not_kept_total counter"s,
             "ukesud_penalty_charges_not_kept_total 3"s,
             "# TYPE ukesud_login_phase_connections gauge"s,
             "ukesud_login_phase_connections 4"s,
             "ukesud_engine_start_failures_total 1"s,
             "process_start_time_seconds " + std::to_string(logins.totals().startTime),
             "ukesud_build_info{version=\""s + programVersion() + "\",service=\"sales\\\"8060\"} 1",
         })
        EXPECT_TRUE(contains(text, line + "\n")) << line << "\n" << text;
    // Served is the sum over both transports, two over TLS and one plain.
    EXPECT_EQ(logins.served(), 3u);
    // Three logins and four connections were refused above, yet this count is 1, so it is not the
    // sum of the refusal samples.
    EXPECT_EQ(logins.rejected(), 1u);
}

TEST(StatusPageRows, ListenerStartAndUptime) {
    // A start time of 0 means that none is known, and both texts then give a blank table cell.
    EXPECT_EQ(startText(0), "&nbsp;");
    EXPECT_EQ(startText(1700000000), "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(uptimeText(0, 100), "&nbsp;");
    EXPECT_EQ(uptimeText(1000, 1000), "0d 00:00:00");
    // The difference is 183845 seconds, and hours, minutes and seconds are padded to two digits
    // while days are not.
    EXPECT_EQ(uptimeText(1000, 1000 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5), "2d 03:04:05");
    EXPECT_EQ(uptimeText(1000, 900), "0d 00:00:00");  // a clock set back

    LoginCounter logins;
    logins.share();
    CKesuDConfig config;
    const std::string page = statusPageResponse("svc", config, logins);
    // The expected text stops before the last digit of the seconds, so the check holds as long as
    // the page is made within ten seconds of the start time.
    EXPECT_TRUE(contains(page, "<tr><td class=\"th\">Listener Process ID</td><td class=\"th\">" +
                                   std::to_string(getpid()) + "</td></tr>\n"
                                   "<tr><td class=\"th\">Started</td><td class=\"th\">" +
                                   startText(logins.totals().startTime) + "</td></tr>\n"
                                   "<tr><td class=\"th\">Uptime</td><td class=\"th\">0d 00:00:0"))
        << page;
}

}  // namespace

namespace {

// Feeds `stream` to a client in reads of `step` bytes; false when the client was dropped.
bool feed(lmClient& client, const std::string& stream, size_t step, lmLogSink* sink) {
    // The last read is cut to what is left: the 47-byte request below, in steps of 5, gives nine
    // full reads and one of 2 bytes.
    for (size_t at = 0; at < stream.size(); at += step)
        if (!client.consume(stream.data() + at, std::min(step, stream.size() - at), sink)) return false;
    return true;
}

// Only the first four bytes of a connection tell a request from a log client, however the reads fall.
TEST(LogMonitorRequests, OnlyAConnectionOpeningWithGetIsARequest) {
    ScratchDir dir;
    lmLogSink sink(sinkSettings(dir / "audit.xml"));
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
    // Steps of 1 and 3 split the four deciding bytes over several reads, while 5 and 4096 deliver
    // them in one.
    for (size_t step : {1u, 3u, 5u, 4096u}) {
        SCOPED_TRACE(step);
        lmClient client(-1);
        ASSERT_TRUE(feed(client, request, step, &sink));
        EXPECT_TRUE(client.isHttp());
        EXPECT_EQ(client.requestLine(), "GET /metrics HTTP/1.1");
        // None of the request's bytes may be counted as a log message.
        EXPECT_EQ(client.getMessageCount(), 0);
    }
    {
        lmClient unended(-1);
        ASSERT_TRUE(feed(unended, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 7, &sink));
        EXPECT_TRUE(unended.isHttp());
        // The blank line that ends the headers has not come, so the text still carries its line
        // end, which is gone in the complete request above.
        EXPECT_EQ(unended.requestLine(), "GET /metrics HTTP/1.1\r\n");  // still being read
        lmClient overlong(-1);
        // No line end is ever sent; the client is dropped on length alone instead of being read
        // further.
        EXPECT_FALSE(feed(overlong, "GET /" + std::string(kMaxRequestLine, 'x'), 4096, &sink));
        EXPECT_EQ(overlong.dropReason(), "HTTP request line too long");
    }
    // "GET " after an empty message, or "GETX", is a length past the bound, as it always was.
    for (const std::string& stream : {frame("") + request, "GETX /metrics HTTP/1.1\r\n\r\n"s}) {
        // Read as a big-endian length, "GET " is 0x47455420, or 1195725856, far above the bound.
        // After an empty message those bytes are no longer the first four, so they are taken as a
        // length.
        lmClient client(-1);
        EXPECT_FALSE(feed(client, stream, 4096, &sink));
        EXPECT_FALSE(client.isHttp());
    }
    // A log client is untouched.
    lmClient logClient(-1);
    // Reads of 2 bytes split each header. Four messages make up the opening and the fifth is an
    // event, and the count includes them all.
    ASSERT_TRUE(feed(logClient, frame("o") + frame("1") + frame("n") + frame("o") + frame("<e/>"), 2, &sink));
    EXPECT_FALSE(logClient.isHttp());
    EXPECT_EQ(logClient.getMessageCount(), 5);
}

TEST(LogMonitorMetrics, SinkFiguresInTheirSamples) {
    ScratchDir dir;
    {
        // The counter in the name gives audit0, audit1 and audit2 over the two rotations; the
        // first file gets no event at all.
        lmLogSink sink(sinkSettings(dir / "audit%N.xml"));
        sink.forceRotate();
        sink.addData("<a/>", 4);
        sink.addData("<b/>", 4);
        sink.forceRotate();
        sink.addData("<c/>", 4);
        // Events count as written only once they are in the file, and the sizes read next need
        // them there too.
        sink.flush();
        // The byte figure covers whole files, with the header of each and the closing lines of the
        // rotated ones, not just the twelve bytes of events.
        const std::uint64_t bytes = readFile(dir / "audit1.xml").size() + readFile(dir / "audit2.xml").size() +
                                    readFile(dir / "audit0.xml").size();
        // The client count and start time are the caller's arguments; the other figures come from
        // the sink.
        const std::string text = logMonitorMetrics("auditmon", 1700000000, 3, sink);
        for (const std::string& line : {
                 "# TYPE ukesud_logmon_clients gauge\nukesud_logmon_clients 3\n"s,
                 "# TYPE ukesud_logmon_events_written_total counter\nukesud_logmon_events_written_total 3\n"s,
                 "ukesud_logmon_bytes_written_total " + std::to_string(bytes) + "\n",
                 "ukesud_logmon_rotations_total 2\n"s,
                 "ukesud_logmon_write_errors_total 0\n"s,
                 "ukesud_logmon_events_lost_total 0\n"s,
                 "process_start_time_seconds 1700000000\n"s,
                 "ukesud_build_info{version=\""s + programVersion() + "\",service=\"auditmon\"} 1\n",
             })
            EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    }
}

}  // namespace
