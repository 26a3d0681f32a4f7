// The log monitor's memory bounds: clients that send most of a long message and stop cannot grow the service
// past its MaxLogBufferedBytes while a real client's events all arrive; long messages that together pass the cap
// all complete; a message longer than the cap costs its connection; MaxLogClients refuses further clients with one
// service-log line per interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_client.h"
#include "sandbox.h"

using namespace sbx;
using kesu::frameLogMessage;

namespace {

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";
constexpr long kMiB = 1024 * 1024;
using Settings = std::map<std::string, std::string>;

// The resident size of a process in KiB, from /proc/PID/status; 0 when it cannot be read.
long residentKiB(pid_t pid) {
    const auto status = tryReadFile("/proc/" + std::to_string(pid) + "/status");
    if (!status) return 0;
    for (const std::string& line : lines(*status))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

class Monitor {
public:
    explicit Monitor(const Settings& settings) {
        m_svc.set("ServiceType", "logmonitor");
        m_svc.set("LogNamePattern", m_svc.dir().path() + "/audit%N.xml");
        for (const auto& [key, value] : settings) m_svc.set(key, value);
    }
    Service& svc() { return m_svc; }
    std::string text() { return tryReadFile(m_svc.dir().path() + "/audit0.xml").value_or(""); }
    bool start() { return m_svc.start() && waitFor([&] { return text() == kHead; }); }
    std::unique_ptr<kesu::LogClient> client(const std::string& name) {
        return std::make_unique<kesu::LogClient>("127.0.0.1", m_svc.port(), name);
    }

private:
    Service m_svc{"limitmon"};
};

// A client that announces a message of `length` bytes, sends `sent` of them and then nothing more.
Conn stalledClient(int port, const std::string& name, size_t length, size_t sent) {
    Conn conn = connectLoopback(port);
    if (!conn) return conn;
    std::string header = frameLogMessage(std::string());
    for (int i = 0; i < 4; ++i) header[static_cast<size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    // Paused by the service, it cannot send everything: the kernel's buffers fill and the send times out.
    conn.send(kesu::logOpening("1", name) + header + std::string(sent, 's'), 3s);
    return conn;
}

}  // namespace

// Twenty-four clients each send 3.5 MiB of a 4 MiB message and stop (84 MiB held without a cap). With
// MaxLogBufferedBytes 4M the service holds at most the cap plus one longest message (8 MiB), and a real client's
// events, sent before, during and after, all arrive.
TEST(LogMonitorLimits, StalledLongMessagesStayWithinTheCapAndEventsFlow) {
    Monitor m(Settings{{"MaxLogBufferedBytes", "4M"}});
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    auto real = m.client("real");
    std::string expected;
    auto send = [&](int n) {
        const std::string event = "<e n=\"" + std::to_string(n) + "\" pad=\"" + std::string(n * 37 % 3000, 'p') + "\"/>\n";
        expected += event;
        return real->sendEvent(event);
    };
    ASSERT_TRUE(send(0));
    ASSERT_TRUE(waitFor([&] { return m.text() == kHead + expected; }));
    const long before = residentKiB(m.svc().pid());
    ASSERT_GT(before, 0);

    std::atomic<bool> attacking{true};
    std::vector<Conn> stalled(24);
    std::vector<std::thread> attackers;
    for (size_t i = 0; i < stalled.size(); ++i)
        attackers.emplace_back([&, i] {
            stalled[i] = stalledClient(m.svc().port(), "stall" + std::to_string(i), 4 * kMiB, 3 * kMiB + kMiB / 2);
        });
    long peak = before;
    std::thread sampler([&] {
        while (attacking) {
            peak = std::max(peak, residentKiB(m.svc().pid()));
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int n = 1; n <= 200; ++n) {
        ASSERT_TRUE(send(n)) << n;
        if (n % 20 == 0) std::this_thread::sleep_for(50ms);
    }
    for (auto& t : attackers) t.join();
    for (int n = 201; n <= 300; ++n) ASSERT_TRUE(send(n)) << n;
    EXPECT_TRUE(waitFor([&] { return m.text() == kHead + expected; }, 20s)) << m.text().size() << " bytes";
    attacking = false;
    sampler.join();
    peak = std::max(peak, residentKiB(m.svc().pid()));

    // The cap and one longest message, with room for the allocator's own pages; 84 MiB without the cap.
    const long boundKiB = (8 + 8) * 1024;
    EXPECT_LT(peak - before, boundKiB) << "grew from " << before << " KiB to " << peak << " KiB";
    RecordProperty("rss_growth_kib", std::to_string(peak - before));
    const std::string log = m.svc().serviceLogText();
    EXPECT_TRUE(contains(log, "MaxLogBufferedBytes (4194304) reached: clients holding the most wait")) << log;
    EXPECT_TRUE(m.svc().running());
    stalled.clear();
    EXPECT_TRUE(m.svc().stop());
}

// Long messages that together pass the cap are not lost and do not block each other: they complete one at a
// time, and each arrives whole.
TEST(LogMonitorLimits, LongMessagesPastTheCapAllArrive) {
    Monitor m(Settings{{"MaxLogBufferedBytes", "4M"}});
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    const int kClients = 8;
    std::vector<std::string> events;
    for (int c = 0; c < kClients; ++c)
        events.push_back("<long c=\"" + std::to_string(c) + "\">" + std::string(900 * 1024, char('a' + c)) + "</long>\n");
    std::vector<int> sent(events.size(), 0);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < events.size(); ++c)
        threads.emplace_back([&, c] {
            try {
                kesu::LogClient client("127.0.0.1", m.svc().port(), "long" + std::to_string(c));
                // Each in pieces, with pauses, so that all of them are under way at once.
                const std::string frame = frameLogMessage(events[c]);
                for (size_t at = 0; at < frame.size(); at += 256 * 1024) {
                    if (!client.connection().sendAll(frame.substr(at, 256 * 1024))) return;
                    std::this_thread::sleep_for(20ms);
                }
                sent[c] = 1;
            } catch (const std::exception&) {
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent, std::vector<int>(events.size(), 1));
    EXPECT_TRUE(waitFor([&] {
        const std::string text = m.text();
        return std::all_of(events.begin(), events.end(), [&](const std::string& e) { return contains(text, e); });
    }, 20s));
    EXPECT_EQ(m.text().size(), kHead.size() + [&] {
        size_t total = 0;
        for (const auto& e : events) total += e.size();
        return total;
    }());
    EXPECT_FALSE(contains(m.svc().serviceLogText(), "dropping client"));
}

// A message longer than the cap could never be held whole: its client is dropped at the header, others go on. A
// message of exactly the cap is the longest there may be, and arrives.
TEST(LogMonitorLimits, MessageLongerThanTheCapDropsItsClient) {
    Monitor m(Settings{{"MaxLogBufferedBytes", "1M"}});
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    auto good = m.client("good");
    ASSERT_TRUE(good->sendEvent("<a/>"));
    const std::string longest = "<l>" + std::string(1024 * 1024 - 8, 'l') + "</l>\n";
    auto full = m.client("full");
    ASSERT_TRUE(full->sendEvent(longest));
    EXPECT_TRUE(waitFor([&] { return m.text() == kHead + "<a/>" + longest; }));
    Conn bad = connectLoopback(m.svc().port());
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad.send(kesu::logOpening("1", "bad") + std::string("\x00\x10\x00\x01", 4) + "xxxx"));
    EXPECT_TRUE(bad.waitClosed());
    ASSERT_TRUE(good->sendEvent("<b/>"));
    EXPECT_TRUE(waitFor([&] { return m.text() == kHead + "<a/>" + longest + "<b/>"; }));
    EXPECT_TRUE(contains(m.svc().serviceLogText(),
                         "serviceLogClient - dropping client: message length 1048577 exceeds 1048576 bytes\n"));
}

// Past MaxLogClients a new connection is closed at once, with one service-log line for the lot; the clients
// already connected are served, and a place that comes free is taken again.
TEST(LogMonitorLimits, ClientCapRefusesWithOneLinePerInterval) {
    Monitor m(Settings{{"MaxLogClients", "3"}});
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    std::vector<std::unique_ptr<kesu::LogClient>> clients;
    std::string expected;
    for (int c = 0; c < 3; ++c) {
        clients.push_back(m.client("c" + std::to_string(c)));
        const std::string event = "<c n=\"" + std::to_string(c) + "\"/>\n";
        ASSERT_TRUE(clients.back()->sendEvent(event));
        expected += event;
        ASSERT_TRUE(waitFor([&] { return m.text() == kHead + expected; })) << c;
    }
    for (int r = 0; r < 5; ++r) {
        Conn refused = connectLoopback(m.svc().port());
        ASSERT_TRUE(refused);
        refused.send(kesu::logOpening("9", "refused") + frameLogMessage("<refused/>\n"));
        EXPECT_TRUE(refused.waitClosed()) << r;
    }
    ASSERT_TRUE(clients[1]->sendEvent("<still/>\n"));
    expected += "<still/>\n";
    EXPECT_TRUE(waitFor([&] { return m.text() == kHead + expected; }));
    EXPECT_EQ(count(m.svc().serviceLogText(), "addLogClient - client refused: MaxLogClients (3) reached"), 1u)
        << m.svc().serviceLogText();

    clients.erase(clients.begin());
    // The service notices the close on its next pass; until then a newcomer may still be turned away.
    bool admitted = false;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        Conn late = connectLoopback(m.svc().port());
        ASSERT_TRUE(late);
        const std::string event = "<late n=\"" + std::to_string(attempt) + "\"/>\n";
        late.send(kesu::logOpening("8", "late") + frameLogMessage(event));
        admitted = !late.waitClosed(300ms);
        if (admitted) {
            expected += event;
            EXPECT_TRUE(waitFor([&] { return m.text() == kHead + expected; }));
        }
    }
    EXPECT_TRUE(admitted);
    EXPECT_FALSE(contains(m.text(), "<refused/>"));
}

// One source cannot lock the monitor: past PerSourceMaxLogClients its connections are reset at once, those that
// never get through their opening messages (or a scraper that never finishes its request) are reset at the
// handshake time, and meanwhile a real client from another source has its event taken and /metrics answers.
TEST(LogMonitorLimits, OneSourceCannotLockTheMonitor) {
    ASSERT_TRUE(raiseDescriptorLimit(4096));
    Monitor m(Settings{{"MaxLogClients", "64"}, {"PerSourceMaxLogClients", "16"}, {"HandshakeTimeout", "2"}});
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    const int port = m.svc().port();
    std::vector<Conn> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(connectFrom("127.0.0.2", port));
        ASSERT_TRUE(idle.back()) << i;
    }
    Conn scraper = connectFrom("127.0.0.4", port);
    ASSERT_TRUE(scraper && scraper.send("GET /metrics HTTP/1.1\r\n"));
    const auto flooded = std::chrono::steady_clock::now();

    const RunResult logger = run({bin("ukesu-logger"), std::to_string(port), "<real/>"});
    EXPECT_EQ(logger.exitCode, 0) << logger.err;
    EXPECT_TRUE(waitFor([&] { return m.text() == kHead + "<real/>\n"; }, 2s)) << m.text();
    Conn metrics = connectFrom("127.0.0.3", port);
    ASSERT_TRUE(metrics && metrics.send("GET /metrics HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(contains(metrics.recvAll(), "ukesud_logmon_clients")) << "the figures answer";

    // Those past the cap were reset at once; the others wait for their time (one deadline for all of them).
    const auto soon = std::chrono::steady_clock::now() + 300ms;
    size_t reset = 0;
    for (Conn& c : idle) {
        const auto left = std::chrono::duration_cast<Millis>(soon - std::chrono::steady_clock::now());
        reset += c.waitClosed(std::max(left, Millis(0))) ? 1 : 0;
    }
    EXPECT_EQ(reset, 24u);
    for (Conn& c : idle) EXPECT_TRUE(c.waitClosed(4s));
    EXPECT_TRUE(scraper.waitClosed(4s));
    EXPECT_LT(std::chrono::steady_clock::now() - flooded, 5s);
    const std::string log = m.svc().serviceLogText();
    EXPECT_EQ(count(log, "addLogClient - client from 127.0.0.2 refused: PerSourceMaxLogClients (16) reached"), 1u) << log;
    EXPECT_TRUE(contains(log, "serviceLogClient - dropping client: its opening messages did not arrive within 2 s "
                              "(HandshakeTimeout)"))
        << log;
    EXPECT_EQ(m.text(), kHead + "<real/>\n");
}

// ukesu-logger says whether its events were taken: refused by a full monitor, it exits with status 1.
TEST(LogMonitorLimits, LoggerFailsWhenItsEventsAreNotTaken) {
    Monitor m(Settings{{"MaxLogClients", "1"}});
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    auto holder = m.client("holder");
    ASSERT_TRUE(holder->sendEvent("<held/>\n"));
    ASSERT_TRUE(waitFor([&] { return m.text() == kHead + "<held/>\n"; }));
    const RunResult refused = run({bin("ukesu-logger"), std::to_string(m.svc().port()), "<lost/>"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "Error - ")) << refused.err;
    holder.reset();
    EXPECT_TRUE(waitFor([&] { return run({bin("ukesu-logger"), std::to_string(m.svc().port()), "<taken/>"}).ok(); }));
    EXPECT_TRUE(waitFor([&] { return contains(m.text(), "<taken/>\n"); }));
    EXPECT_FALSE(contains(m.text(), "<lost/>"));
}
