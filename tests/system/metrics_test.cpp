// Metrics: a login service's and a log monitor's figures at GET /metrics, checked by value, by promtool, and
// scraped by a real Prometheus server; the status page keeps answering every other request.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "kesu_client.h"
#include "log_client.h"
#include "sandbox.h"

using namespace sbx;
using namespace std::string_literals;

namespace {

struct HttpReply {
    std::string head;  // status line and header fields
    std::string body;
};

// One request as a scraper sends it; the service answers and closes.
HttpReply httpGet(int port, const std::string& path) {
    Conn conn = connectLoopback(port);
    if (!conn) return {};
    conn.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUser-Agent: metrics-test\r\nAccept: text/plain;version=0.0.4\r\n\r\n");
    const std::string all = conn.recvAll();
    for (const std::string end : {"\r\n\r\n", "\n\n"})
        if (const size_t at = all.find(end); at != std::string::npos) return {all.substr(0, at), all.substr(at + end.size())};
    return {all, ""};
}

// The value of the sample written exactly as `series` (name and labels), when there is one.
std::optional<std::string> sample(const std::string& exposition, const std::string& series) {
    for (const std::string& line : lines(exposition))
        if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
    return std::nullopt;
}

// `promtool check metrics` on the exposition: its exit status and what it said.
RunResult promtoolCheck(const std::string& exposition) { return run({"promtool", "check", "metrics"}, exposition, 30); }

kesu::Verdict login(int port, const std::string& password, const std::string& startup = "") {
    kesu::Connection conn("127.0.0.1", port, 10);
    const kesu::LoginBlock block = kesu::buildLoginBlock({"kesu", password, "testhost", startup, 0, 0});
    if (!conn.sendAll(block.data(), block.size())) throw kesu::ClientError("no login block sent");
    return conn.readVerdict();
}

// A login service with one login of each outcome behind it: accepted, refused by authentication (a password
// that poses as the launch marker) and refused for its kind (ODBC, disabled here).
class LoginServiceWithLogins {
public:
    LoginServiceWithLogins() {
        m_svc.set("ServiceDisableODBC", "true");
        m_svc.set("HandshakeTimeout", "5");
    }
    bool start() {
        m_started = std::time(nullptr);
        if (!m_svc.start()) return false;
        const std::string report = demoEngineReport(m_svc.port());
        if (!contains(report, "\nEND\n")) return false;
        if (login(m_svc.port(), "\x01\x02nope").accepted) return false;
        return !login(m_svc.port(), "kesu-secret", "-odbc_server").accepted;
    }
    Service& svc() { return m_svc; }
    std::time_t started() const { return m_started; }

private:
    Service m_svc{"metricsvc"};
    std::time_t m_started = 0;
};

// A log monitor writing audit%N.xml into its service directory.
class LogMonitor {
public:
    LogMonitor() {
        m_svc.set("ServiceType", "logmonitor");
        m_svc.set("LogNamePattern", m_svc.dir().path() + "/audit%N.xml");
    }
    Service& svc() { return m_svc; }
    std::string file(int n) { return m_svc.dir().path() + "/audit" + std::to_string(n) + ".xml"; }
    std::unique_ptr<kesu::LogClient> client() {
        return std::make_unique<kesu::LogClient>("127.0.0.1", m_svc.port(), "metrics-test");
    }

private:
    Service m_svc{"metricsmon"};
};

// A Prometheus server of the test's own, on loopback, with its configuration and data in the sandbox's /tmp,
// scraping every second. Stopped by its PID.
class Prometheus {
public:
    // `jobs`: job name and the port of its one target on 127.0.0.1.
    explicit Prometheus(const std::vector<std::pair<std::string, int>>& jobs) {
        std::string config = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n";
        for (const auto& [job, port] : jobs)
            config += "  - job_name: " + job + "\n    static_configs:\n      - targets: ['127.0.0.1:" +
                      std::to_string(port) + "']\n";
        writeFile(m_dir + "/prometheus.yml", config);
    }
    ~Prometheus() { m_process.stop(); }

    bool start() {
        m_process.start({"prometheus", "--config.file=" + m_dir + "/prometheus.yml", "--storage.tsdb.path=" + m_dir + "/data",
                         "--web.listen-address=127.0.0.1:" + std::to_string(m_port), "--log.level=warn"},
                        m_dir + "/prometheus.out");
        return waitFor([&] { return contains(get("/-/ready"), "Ready"); }, 30s, 100ms);
    }
    std::string output() const { return m_process.output(); }

    // The first value of an instant query's answer ("" when none), as the HTTP API gives it.
    std::string query(const std::string& expression) {
        const std::string answer = get("/api/v1/query", expression);
        const std::string mark = "\"value\":[";
        const size_t at = answer.find(mark);
        if (at == std::string::npos) return "";
        const size_t open = answer.find(",\"", at);
        const size_t close = open == std::string::npos ? open : answer.find('"', open + 2);
        return close == std::string::npos ? "" : answer.substr(open + 2, close - open - 2);
    }
    // Waits (bounded) until the query gives `value`.
    bool queryGives(const std::string& expression, const std::string& value) {
        return waitFor([&] { return query(expression) == value; }, 30s, 250ms);
    }

private:
    std::string get(const std::string& path, const std::string& query = "") {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "5", "-G",
                                         "http://127.0.0.1:" + std::to_string(m_port) + path};
        if (!query.empty()) argv.insert(argv.end(), {"--data-urlencode", "query=" + query});
        return run(argv, "", 10).out;
    }

    std::string m_dir = [] {
        char dir[] = "/tmp/prometheus-XXXXXX";
        return std::string(mkdtemp(dir) != nullptr ? dir : "/tmp");
    }();
    int m_port = freePort();
    BackgroundProcess m_process;
};

}  // namespace

TEST(Metrics, LoginServiceFigures) {
    LoginServiceWithLogins service;
    ASSERT_TRUE(service.start()) << service.svc().stderrText() << service.svc().serviceLogText();
    const int port = service.svc().port();

    const HttpReply reply = httpGet(port, "/metrics?from=test");
    EXPECT_TRUE(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0) == 0) << reply.head;
    EXPECT_TRUE(contains(reply.head, "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8")) << reply.head;
    EXPECT_TRUE(contains(reply.head, "\r\nContent-Length: " + std::to_string(reply.body.size()))) << reply.head;
    const std::string& text = reply.body;
    struct Expected {
        std::string series;
        std::string value;
    };
    const std::vector<Expected> figures = {
        {"ukesud_logins_accepted_total{transport=\"plain\"}", "1"},
        {"ukesud_logins_accepted_total{transport=\"tls\"}", "0"},
        {"ukesud_logins_refused_total{reason=\"authentication\",transport=\"plain\"}", "1"},
        {"ukesud_logins_refused_total{reason=\"login_kind_disabled\",transport=\"plain\"}", "1"},
        {"ukesud_logins_refused_total{reason=\"tls_required\",transport=\"plain\"}", "0"},
        {"ukesud_connections_refused_total{reason=\"global_cap\"}", "0"},
        {"ukesud_connections_refused_total{reason=\"per_source_cap\"}", "0"},
        {"ukesud_connections_refused_total{reason=\"penalty\"}", "0"},
        {"ukesud_engine_start_failures_total", "0"},
    };
    for (const Expected& f : figures) {
        EXPECT_EQ(sample(text, f.series), f.value) << f.series << "\n" << text;
    }
    EXPECT_TRUE(sample(text, "ukesud_login_phase_connections")) << text;
    const auto started = sample(text, "process_start_time_seconds");
    ASSERT_TRUE(started) << text;
    EXPECT_GE(std::stoll(*started), static_cast<long long>(service.started()));
    EXPECT_LE(std::stoll(*started), static_cast<long long>(std::time(nullptr)));
    const std::string version = run({bin("ukesud"), "--version"}).out;
    const std::string key = "ukesud_build_info{version=\"";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t from = at + key.size(), to = text.find('"', from);
    EXPECT_TRUE(contains(version, text.substr(from, to - from))) << version;
    EXPECT_TRUE(contains(text.substr(to), "\",service=\"metricsvc\"} 1\n")) << text;

    const RunResult check = promtoolCheck(text);
    EXPECT_TRUE(check.ok()) << check.out << check.err << text;

    // Scrapes are no logins.
    EXPECT_EQ(sample(httpGet(port, "/metrics").body, "ukesud_logins_accepted_total{transport=\"plain\"}"), "1");
}

// Every request but one for /metrics gets the status page as before, now with the listener's rows.
TEST(Metrics, EveryOtherRequestGetsTheStatusPage) {
    Service svc("pagesvc");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const std::string head = "HTTP/1.0 200 OK\nServer: kesudsvc\nContent-Type: text/html\n\n<html>";
    for (const std::string request : {"GET / HTTP/1.1\r\n\r\n", "GET /metricsX HTTP/1.1\r\n\r\n",
                                      "GET /metrics\r\n\r\n", "GET /m", "GET /status HTTP/1.0\r\n\r\n"}) {
        SCOPED_TRACE(request);
        Conn conn = connectLoopback(svc.port());
        ASSERT_TRUE(conn);
        conn.send(request);
        if (request == "GET /m") conn.shutdownWrite();  // an unended request line gets the page too
        const std::string page = conn.recvAll();
        EXPECT_EQ(page.rfind(head, 0), 0u) << page.substr(0, 200);
        EXPECT_TRUE(contains(page, "<tr><td class=\"th\">Listener Process ID</td><td class=\"th\">" +
                                       std::to_string(svc.pid()) + "</td></tr>\n"))
            << page;
        EXPECT_TRUE(contains(page, "<tr><td class=\"th\">Uptime</td><td class=\"th\">0d 00:")) << page;
    }

    Service quiet("quietsvc");
    quiet.set("ServiceEnableHTTPdebug", "false");
    ASSERT_TRUE(quiet.start()) << quiet.stderrText();
    Conn conn = connectLoopback(quiet.port());
    ASSERT_TRUE(conn);
    conn.send("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(conn.recvAll(), "");
}

// A health checker's HEAD gets the header of the matching GET and the connection closes at once, long before the
// handshake time limit; any other method gets 405. curl gives up long before that limit.
TEST(Metrics, HeadAndOtherMethodsAreAnsweredAtOnce) {
    Service svc("headsvc");
    svc.set("HandshakeTimeout", "120");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const std::string url = "http://127.0.0.1:" + std::to_string(svc.port());
    const auto curl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-D", "-", "-o", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, "", 30);
    };

    RunResult page = curl({"-I", url + "/"});
    EXPECT_EQ(page.exitCode, 0) << page.err;
    EXPECT_EQ(page.out, "HTTP/1.0 200 OK\nServer: kesudsvc\nContent-Type: text/html\n\n") << page.out;

    const HttpReply figures = httpGet(svc.port(), "/metrics");
    RunResult head = curl({"-I", url + "/metrics"});
    EXPECT_EQ(head.exitCode, 0) << head.err;
    EXPECT_EQ(head.out, figures.head + "\r\n\r\n");
    EXPECT_TRUE(contains(head.out, "Content-Length: ")) << head.out;

    RunResult post = curl({"-X", "POST", "--data", "x=1", url + "/"});
    EXPECT_EQ(post.exitCode, 0) << post.err;
    EXPECT_TRUE(post.out.starts_with("HTTP/1.0 405 Method Not Allowed\r\n")) << post.out;
    EXPECT_TRUE(contains(post.out, "\r\nAllow: GET, HEAD\r\n")) << post.out;

    // A raw HEAD sees nothing after the header: the connection ends there.
    Conn conn = connectLoopback(svc.port());
    ASSERT_TRUE(conn);
    conn.send("HEAD / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(conn.recvAll(10s), "HTTP/1.0 200 OK\nServer: kesudsvc\nContent-Type: text/html\n\n");
}

// A log monitor answers GET /metrics on its port and goes on serving its log clients around the scrape.
TEST(Metrics, LogMonitorFigures) {
    LogMonitor monitor;
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(monitor.svc().start()) << monitor.svc().stderrText();
    auto client = monitor.client();
    ASSERT_TRUE(client->sendEvent("<e n=\"$(sequenceNumber)\"/>\n"));
    ASSERT_TRUE(client->sendEvent("<e n=\"$(sequenceNumber)\"/>\n"));
    ASSERT_TRUE(waitFor([&] { return contains(tryReadFile(monitor.file(0)).value_or(""), "<e n=\"2\"/>\n"); }));
    ::kill(monitor.svc().pid(), SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return exists(monitor.file(1)); }));

    const HttpReply reply = httpGet(monitor.svc().port(), "/metrics");
    EXPECT_TRUE(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0) == 0) << reply.head;
    EXPECT_TRUE(contains(reply.head, "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8")) << reply.head;
    const std::string& text = reply.body;
    EXPECT_EQ(sample(text, "ukesud_logmon_clients"), "1") << text;
    EXPECT_EQ(sample(text, "ukesud_logmon_events_written_total"), "2") << text;
    EXPECT_EQ(sample(text, "ukesud_logmon_rotations_total"), "1") << text;
    EXPECT_EQ(sample(text, "ukesud_logmon_write_errors_total"), "0") << text;
    EXPECT_EQ(sample(text, "ukesud_logmon_events_held"), "0") << text;
    EXPECT_EQ(sample(text, "ukesud_logmon_events_lost_total"), "0") << text;
    // Audit file 0 is closed and whole; file 1 has at least its first lines.
    const auto bytes = sample(text, "ukesud_logmon_bytes_written_total");
    ASSERT_TRUE(bytes) << text;
    EXPECT_GE(std::stoull(*bytes), readFile(monitor.file(0)).size()) << text;
    const auto started = sample(text, "process_start_time_seconds");
    ASSERT_TRUE(started) << text;
    EXPECT_GE(std::stoll(*started), static_cast<long long>(before));
    EXPECT_TRUE(contains(text, "\",service=\"metricsmon\"} 1\n")) << text;
    const RunResult check = promtoolCheck(text);
    EXPECT_TRUE(check.ok()) << check.out << check.err << text;

    // Any other path is not found; the scrapes never reached the audit file nor disturbed the log client.
    EXPECT_TRUE(httpGet(monitor.svc().port(), "/").head.rfind("HTTP/1.0 404 Not Found\r\n", 0) == 0);
    ASSERT_TRUE(client->sendEvent("<e n=\"$(sequenceNumber)\"/>\n"));
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";
    EXPECT_TRUE(waitFor([&] { return tryReadFile(monitor.file(1)) == head + "<e n=\"3\"/>\n"; }))
        << tryReadFile(monitor.file(1)).value_or("");
    EXPECT_EQ(sample(httpGet(monitor.svc().port(), "/metrics").body, "ukesud_logmon_events_written_total"), "3");
}

// A health checker's HEAD of a log monitor's figures (or of any other path) gets the header of the GET's
// answer alone and the close, and the log clients around it go on being served.
TEST(Metrics, LogMonitorAnswersHead) {
    LogMonitor monitor;
    ASSERT_TRUE(monitor.svc().start()) << monitor.svc().stderrText();
    auto client = monitor.client();
    ASSERT_TRUE(client->sendEvent("<e n=\"$(sequenceNumber)\"/>\n"));
    ASSERT_TRUE(waitFor([&] { return contains(tryReadFile(monitor.file(0)).value_or(""), "<e n=\"1\"/>\n"); }));

    const HttpReply figures = httpGet(monitor.svc().port(), "/metrics");
    const RunResult head =
        run({"curl", "-sS", "--max-time", "10", "-I", "http://127.0.0.1:" + std::to_string(monitor.svc().port()) +
                                                        "/metrics"},
            "", 30);
    EXPECT_EQ(head.exitCode, 0) << head.err;
    EXPECT_EQ(head.out, figures.head + "\r\n\r\n");
    EXPECT_TRUE(contains(head.out, "Content-Length: ")) << head.out;

    Conn conn = connectLoopback(monitor.svc().port());
    ASSERT_TRUE(conn);
    conn.send("HEAD / HTTP/1.0\r\n\r\n");
    const std::string notFound = conn.recvAll(10s);
    EXPECT_TRUE(notFound.starts_with("HTTP/1.0 404 Not Found\r\n")) << notFound;
    EXPECT_TRUE(notFound.ends_with("\r\n\r\n")) << notFound;

    ASSERT_TRUE(client->sendEvent("<e n=\"$(sequenceNumber)\"/>\n"));
    EXPECT_TRUE(waitFor([&] { return contains(tryReadFile(monitor.file(0)).value_or(""), "<e n=\"2\"/>\n"); }));
}

// StatusPageFrom limits who sees a login service's page and figures and a log monitor's figures: the listed
// addresses and blocks, in either kind of service; everyone else gets a short 403, whatever the path, and the
// service log names them.
TEST(Metrics, PageAndFiguresOnlyForTheListedViewers) {
    const std::string forbidden =
        "HTTP/1.0 403 Forbidden\r\nServer: kesudsvc\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 10\r\nConnection: close\r\n\r\nForbidden\n";
    Service login("viewsvc");
    LogMonitor monitor;
    for (Service* svc : {&login, &monitor.svc()}) {
        svc->set("StatusPageFrom", "127.0.0.2, 127.0.0.64/26");
        ASSERT_TRUE(svc->start()) << svc->stderrText();
    }
    const struct {
        Service* svc;
        std::string path;
        std::string permitted;  // how the answer to a listed viewer begins
    } requests[] = {
        {&login, "/", "HTTP/1.0 200 OK\nServer: kesudsvc\nContent-Type: text/html\n\n<html>"},
        {&login, "/metrics", "HTTP/1.0 200 OK\r\n"},
        {&monitor.svc(), "/metrics", "HTTP/1.0 200 OK\r\n"},
        {&monitor.svc(), "/", "HTTP/1.0 404 Not Found\r\n"},
    };
    for (const auto& r : requests) {
        for (const char* source : {"127.0.0.2", "127.0.0.70", "127.0.0.1", "127.0.0.3", "127.0.0.128"}) {
            const bool listed = source == "127.0.0.2"s || source == "127.0.0.70"s;
            SCOPED_TRACE(r.svc->name() + " " + r.path + " from " + source);
            Conn conn = connectFrom(source, r.svc->port());
            ASSERT_TRUE(conn);
            const std::string viewer = std::string(source) + " port " + std::to_string(localPort(conn.fd()));
            conn.send("GET " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            const std::string answer = conn.recvAll();
            if (listed) {
                EXPECT_EQ(answer.rfind(r.permitted, 0), 0u) << answer.substr(0, 200);
            } else {
                EXPECT_EQ(answer, forbidden);
                EXPECT_TRUE(waitFor([&] {
                    return contains(r.svc->serviceLogText(),
                                    "HTTP request from " + viewer + " refused - not in StatusPageFrom\n");
                })) << r.svc->serviceLogText();
            }
        }
    }
}

// A real Prometheus server scrapes the login service and the log monitor: both targets are up and the login
// counted above reaches its query API.
TEST(Metrics, PrometheusScrapesTheServices) {
    LoginServiceWithLogins service;
    ASSERT_TRUE(service.start()) << service.svc().stderrText() << service.svc().serviceLogText();

    LogMonitor monitor;
    ASSERT_TRUE(monitor.svc().start()) << monitor.svc().stderrText();
    auto client = monitor.client();
    ASSERT_TRUE(client->sendEvent("<e/>\n"));

    Prometheus prometheus({{"ukesud-login", service.svc().port()}, {"ukesud-logmon", monitor.svc().port()}});
    ASSERT_TRUE(prometheus.start()) << prometheus.output();
    EXPECT_TRUE(prometheus.queryGives("sum(up{job=~\"ukesud-.*\"})", "2")) << prometheus.output();
    EXPECT_TRUE(prometheus.queryGives("ukesud_logmon_events_written_total{job=\"ukesud-logmon\"}", "1"));
    EXPECT_TRUE(prometheus.queryGives("ukesud_logmon_clients{job=\"ukesud-logmon\"}", "1"));
    EXPECT_TRUE(prometheus.queryGives("ukesud_logins_accepted_total{job=\"ukesud-login\",transport=\"plain\"}", "1"));
    EXPECT_TRUE(prometheus.queryGives(
        "ukesud_logins_refused_total{job=\"ukesud-login\",reason=\"authentication\",transport=\"plain\"}", "1"));
    // Scrapes came and went without a single login counted or a scrape error.
    EXPECT_EQ(prometheus.query("sum(ukesud_logins_accepted_total)"), "1");
}
