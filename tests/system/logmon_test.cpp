// A log monitor service from start to end: audit files byte for byte, rotation by size, interval and
// signal, shutdown, refused settings, misbehaving clients and many clients at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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

// A fresh audit file holds exactly this text before its first event, and the tests compare whole
// files, so expected contents begin with it. It is two lines long, which the line counts in
// MoreThan1024Clients rely on.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";
// Closes the root element and then says why the file ended. It starts without a line break, so
// after an event sent without one it follows directly on the same line.
const std::string kShutDown = "</events>\n<!-- Service shut down -->\n";

using Settings = std::map<std::string, std::string>;

// Waits until something opens `path` `times` times (the monitor trying a file again, say); false after `timeout`.
bool opened(const std::string& path, int times, Millis timeout) {
    // Opens are counted only from the moment the watch exists. Non-blocking mode keeps the read
    // below from hanging should nothing be there after all.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    // The file must already exist. Otherwise adding the watch fails, the loop is skipped and the
    // caller gets false at once instead of after the timeout.
    const bool watching = ::inotify_add_watch(watch, path.c_str(), IN_OPEN) >= 0;
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (watching && seen < times && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        // The short wait lets the loop look at the deadline about every 50 ms even when nobody
        // opens the file. An interrupted poll simply goes round again.
        if (::poll(&ready, 1, 50) <= 0) continue;
        // The bytes are read in place as inotify_event structures, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        // One read can return several events, each a header followed by `len` bytes of name, so
        // the step varies. A failed read gives -1 and the loop body does not run.
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_OPEN) != 0) ++seen;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    // A batch is counted whole, so `seen` can pass `times`; that is still success.
    return seen >= times;
}

// The end of a file closed by a rotation. The next file's full path is followed directly by the
// comment's end, without the blank that the shutdown comment has there.
std::string rotatingTo(const std::string& next) { return "</events>\n<!-- Rotating to new log file: " + next + "-->\n"; }

// A log monitor writing audit%N.xml into its service directory.
class Monitor {
public:
    // The given settings are applied last, so a test can replace the pattern here. Nothing is
    // started yet, and tests may go on changing settings through svc() until they start it.
    explicit Monitor(const Settings& settings = {}) {
        m_svc.set("ServiceType", "logmonitor");
        m_svc.set("LogNamePattern", m_svc.dir().path() + "/audit%N.xml");
        for (const auto& [key, value] : settings) m_svc.set(key, value);
    }
    Service& svc() { return m_svc; }
    // Mirrors the pattern set in the constructor, with n in place of %N. It means nothing for a
    // test that configures another pattern.
    std::string file(int n) { return m_svc.dir().path() + "/audit" + std::to_string(n) + ".xml"; }
    std::string text(int n) { return tryReadFile(file(n)).value_or("<missing>"); }
    // Waits until audit file n holds exactly `expected`.
    bool fileIs(int n, const std::string& expected, Millis timeout = 10s) {
        // The whole file is compared on each try, so a file with extra or wrong bytes fails only
        // when the timeout runs out.
        return waitFor([&] { return text(n) == expected; }, timeout);
    }
    // Besides starting the service this waits for audit0.xml with nothing but its head, so later
    // comparisons begin from a known state. Tests with another pattern, or that expect a refusal,
    // must call svc().start() instead, since audit0.xml would not appear.
    bool start() { return m_svc.start() && fileIs(0, kHead); }
    void signal(int sig) { ::kill(m_svc.pid(), sig); }
    std::unique_ptr<kesu::LogClient> client(const std::string& name = "tester") {
        return std::make_unique<kesu::LogClient>("127.0.0.1", m_svc.port(), name);
    }

private:
    Service m_svc{"auditmon"};
};

}  // namespace

TEST(LogMonitor, AuditFileThroughItsLife) {
    Monitor m;
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    EXPECT_TRUE(waitFor([&] { return contains(tryReadFile(m.svc().statusFile()).value_or(""),
                                              "Logging to " + m.file(0) + "\n"); }));

    auto client = m.client();
    ASSERT_TRUE(client->sendEvent("<login user=\"ann\" seq=\"$(sequenceNumber)\"/>\n"));
    ASSERT_TRUE(client->sendEvent("<note file=\"$(logFilename)\" x=\"$(unknown)\"/>\n"));
    // The first event takes sequence number 1 and the file macro becomes the full path of the
    // current file. The unknown macro stays as it was sent.
    const std::string events0 = "<login user=\"ann\" seq=\"1\"/>\n<note file=\"" + m.file(0) + "\" x=\"$(unknown)\"/>\n";
    EXPECT_TRUE(m.fileIs(0, kHead + events0));  // written promptly once the service is idle

    m.signal(SIGUSR1);
    EXPECT_TRUE(m.fileIs(0, kHead + events0 + rotatingTo(m.file(1))));
    EXPECT_TRUE(m.fileIs(1, kHead));
    // SIGINT asks for a new status file. The one from the start still names audit0.xml, so without
    // the signal this wait would not see the rotation.
    m.signal(SIGINT);
    EXPECT_TRUE(waitFor([&] { return contains(tryReadFile(m.svc().statusFile()).value_or(""),
                                              "Logging to " + m.file(1) + "\n"); }));

    // The number is 2 although this is the third event: the note did not use the macro and so took
    // no number, and the count goes on across a rotation. The event has no line break and the
    // monitor adds none.
    ASSERT_TRUE(client->sendEvent("<e seq=\"$(sequenceNumber)\"/>"));
    EXPECT_TRUE(m.fileIs(1, kHead + "<e seq=\"2\"/>"));
    ASSERT_TRUE(m.svc().stop());
    EXPECT_EQ(m.svc().exitCode(), 0);
    EXPECT_EQ(m.text(1), kHead + "<e seq=\"2\"/>" + kShutDown);
    EXPECT_FALSE(exists(m.file(2)));

    std::string log = m.svc().serviceLogText();
    EXPECT_TRUE(contains(log, "monitorLog - starting\n"));
    EXPECT_TRUE(contains(log, "addLogClient - connected to client\n"));
}

// Only "$(sequenceNumber)" and "$(logFilename)" are macros: every other dollar sign is text, "$(" and whatever
// follows it included, so a field cannot swallow the fields after it.
TEST(LogMonitor, ADollarSignIsTextUnlessItStartsAMacro) {
    Monitor m;
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    auto client = m.client();
    // The user field holds an opening "$(" and the next closing parenthesis is in the ip field. A
    // scan for a macro's end that ran on to it would take the result field along.
    const std::string login = "<login user=\"$(\" result=\"failed\" ip=\"(10.0.0.1)\"/>\n";
    ASSERT_TRUE(client->sendEvent("<e price=\"$5\">cost (approx)</e>\n"));
    // In "$$(sequenceNumber)" the first dollar is text and the second starts the macro, giving
    // "$2". The unknown macro before it uses up no number.
    ASSERT_TRUE(client->sendEvent("<e n=\"$(sequenceNumber)\" x=\"$(nothing)\">$$(sequenceNumber) $ $</e>\n"));
    ASSERT_TRUE(client->sendEvent(login));
    EXPECT_TRUE(m.fileIs(0, kHead + "<e price=\"$5\">cost (approx)</e>\n<e n=\"1\" x=\"$(nothing)\">$2 $ $</e>\n" +
                                login))
        << m.text(0);
}

// An audit file another user planted under the configured name is left alone and the service says so; events wait
// in memory meanwhile and reach a file, in order, as soon as one can be opened.
TEST(LogMonitor, AuditFileThatCannotBeOpenedIsReportedAndEventsWait) {
    Monitor m;
    const std::string planted = "/tmp/auditmon-planted.xml";
    // Without %N there is only this one name to try, so the monitor cannot step round the planted
    // file. Starting still succeeds, as the next lines expect.
    m.svc().set("LogNamePattern", planted);
    writeFile(planted, "alice's\n", 0644);
    ASSERT_EQ(chown(planted.c_str(), kAlice.uid, kAlice.gid), 0);
    ASSERT_TRUE(m.svc().start()) << m.svc().stderrText();

    const std::string why = "can't open audit file " + planted + ": it belongs to another user (alice, uid " +
                            std::to_string(kAlice.uid) + "); events are held until a file can be opened";
    EXPECT_TRUE(waitFor([&] { return contains(m.svc().stderrText(), "Warning - " + why + "\n"); }))
        << m.svc().stderrText();
    EXPECT_TRUE(contains(m.svc().serviceLogText(), "lmLogSink - " + why + "\n")) << m.svc().serviceLogText();
    auto status = [&] { return tryReadFile(m.svc().statusFile()).value_or(""); };
    EXPECT_TRUE(waitFor([&] {
        return contains(status(), "\nNot logging - can't open audit file " + planted + "; 0 events held, 0 lost\n");
    })) << status();
    // The match is case-sensitive, so the "Not logging" line does not count as "Logging to".
    EXPECT_FALSE(contains(status(), "Logging to"));

    auto client = m.client();
    ASSERT_TRUE(client->sendEvent("<e n=\"$(sequenceNumber)\"/>\n"));
    ASSERT_TRUE(client->sendEvent("<e n=\"$(sequenceNumber)\"/>\n"));
    // The signal is repeated with each try because a status file is a snapshot: one written before
    // both events had arrived would show a smaller count for good.
    EXPECT_TRUE(waitFor([&] {
        m.signal(SIGINT);
        return contains(status(), "; 2 events held, 0 lost\n");
    }, 10s, 200ms)) << status();
    // Tried again twice meanwhile (once a second), and told once.
    EXPECT_TRUE(opened(planted, 2, 10s));
    std::string log = m.svc().serviceLogText();
    // Equal first and last positions mean the message occurs once. That it occurs at all was
    // checked above; without that, two failed searches would be equal too.
    EXPECT_EQ(log.find(why), log.rfind(why)) << log;
    EXPECT_EQ(readFile(planted), "alice's\n");

    // Removing the file is all it takes: no signal is sent, and the next periodic try creates the
    // file and writes the held events with numbers 1 and 2.
    ASSERT_EQ(unlink(planted.c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return tryReadFile(planted) == kHead + "<e n=\"1\"/>\n<e n=\"2\"/>\n"; }))
        << tryReadFile(planted).value_or("<missing>");
    EXPECT_TRUE(waitFor([&] {
        return contains(m.svc().serviceLogText(),
                        "lmLogSink - audit file " + planted + " opened: 2 held events written, 0 lost\n");
    })) << m.svc().serviceLogText();
    EXPECT_TRUE(waitFor([&] {
        m.signal(SIGINT);
        return contains(status(), "\nLogging to " + planted + "\n");
    }, 10s, 200ms)) << status();

    // Number 3 shows that the held events took their numbers once and that the count went on from
    // there.
    ASSERT_TRUE(client->sendEvent("<e n=\"$(sequenceNumber)\"/>\n"));
    ASSERT_TRUE(m.svc().stop());
    EXPECT_EQ(readFile(planted), kHead + "<e n=\"1\"/>\n<e n=\"2\"/>\n<e n=\"3\"/>\n" + kShutDown);
    unlink(planted.c_str());
}

TEST(LogMonitor, RotatesBySizeAtTheExactBoundary) {
    // Only event bytes count towards the limit, as the head alone is longer than 20. Ten and ten
    // make 20, which still fits; one more byte would make 21, so the file is changed before that
    // byte is written.
    Monitor m(Settings{{"LogRotationSize", "20"}});
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    auto client = m.client();
    ASSERT_TRUE(client->sendEvent("0123456789"));
    ASSERT_TRUE(client->sendEvent("abcdefghij"));  // exactly 20: stays
    EXPECT_TRUE(m.fileIs(0, kHead + "0123456789abcdefghij"));
    ASSERT_TRUE(client->sendEvent("!"));  // one byte over: a new file first
    EXPECT_TRUE(m.fileIs(0, kHead + "0123456789abcdefghij" + rotatingTo(m.file(1))));
    EXPECT_TRUE(m.fileIs(1, kHead + "!"));
}

// Interval rotations happen on time even while a client keeps the service busy.
TEST(LogMonitor, RotatesByIntervalWhileBusy) {
    Monitor m(Settings{{"LogRotationInterval", "1"}});
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    auto client = m.client();
    // The condition also does the sending: each try, about every 100 ms, adds an event, so the
    // service is not idle when the interval ends.
    bool rotated = waitFor([&] {
        client->sendEvent("<tick/>");
        return exists(m.file(1));
    }, 15s, 100ms);
    ASSERT_TRUE(rotated);
    std::string first = m.text(0);
    EXPECT_EQ(first.substr(0, kHead.size()), kHead);
    // How many ticks landed in the file is unknown, so only its start and end are checked. The
    // size test comes first because the subtraction would wrap round on a shorter text.
    EXPECT_TRUE(first.size() >= kHead.size() + rotatingTo(m.file(1)).size() &&
                first.compare(first.size() - rotatingTo(m.file(1)).size(), std::string::npos,
                              rotatingTo(m.file(1))) == 0)
        << first;
}

TEST(LogMonitor, RotateAndShutDownTogether) {
    Monitor m;
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    // Both signals are pending when the service next runs.
    m.signal(SIGSTOP);
    // A stopped process does not act on these signals, so both wait until SIGCONT. The expected
    // files show that neither is lost and that the rotation is done before the shutdown.
    m.signal(SIGUSR1);
    m.signal(SIGTERM);
    m.signal(SIGCONT);
    ASSERT_TRUE(m.svc().waitExit());
    EXPECT_EQ(m.svc().exitCode(), 0);
    EXPECT_EQ(m.text(0), kHead + rotatingTo(m.file(1)));
    EXPECT_EQ(m.text(1), kHead + kShutDown);
}

// What clients sent before the SIGTERM is in the file, even from connections not yet accepted.
TEST(LogMonitor, ShutdownKeepsEveryMessageSentBefore) {
    Monitor m;
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    std::vector<std::unique_ptr<kesu::LogClient>> clients;
    std::string expected;
    m.signal(SIGSTOP);  // nothing is read until the SIGTERM has arrived
    for (int c = 0; c < 3; ++c) {
        // Connecting and sending work while the service is stopped because the kernel queues
        // connections and buffers their bytes. The events must stay small enough for those
        // buffers, or sendEvent could block for good. The vector keeps the connections open past
        // the SIGTERM.
        clients.push_back(m.client());
        for (int e = 0; e < 100; ++e) {
            std::string event = "<e c=\"" + std::to_string(c) + "\" n=\"" + std::to_string(e) + "\"/>\n";
            ASSERT_TRUE(clients.back()->sendEvent(event));
            expected += event;
        }
    }
    m.signal(SIGTERM);
    m.signal(SIGCONT);
    ASSERT_TRUE(m.svc().waitExit());
    // The expected text runs client by client, so this also checks that the connections are
    // drained in the order they were made.
    EXPECT_EQ(m.text(0), kHead + expected + kShutDown);
}

TEST(LogMonitor, RefusesToStartWithInvalidSettings) {
    struct Case {
        std::string key, value, message;
        bool logged;  // values of the wrong form are refused before the service log is opened
    };
    const std::string sizes = " must be a size of at least 1 byte: a number of bytes, or one with K, M or G";
    const Case cases[] = {
        {"LogRotationSize", "1X", "Error - LogRotationSize (1X)" + sizes, false},
        {"LogRotationSize", "1GG", "Error - LogRotationSize (1GG)" + sizes, false},
        {"LogRotationInterval", "hourly", "Error - LogRotationInterval (hourly) must be a whole number", false},
        {"LogNamePattern", "", "Error - invalid log name pattern: LogNamePattern is empty", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        Monitor m(Settings{{c.key, c.value}});
        // The result is ignored because a refusal is expected; the exit code and the message are
        // what count.
        m.svc().start();
        ASSERT_TRUE(m.svc().waitExit());
        EXPECT_EQ(m.svc().exitCode(), 1);
        EXPECT_TRUE(contains(m.svc().stderrText(), c.message)) << m.svc().stderrText();
        if (c.logged) {
            EXPECT_TRUE(contains(m.svc().serviceLogText(), c.message)) << m.svc().serviceLogText();
        }
        EXPECT_FALSE(exists(m.file(0)));
    }
}

TEST(LogMonitor, OversizedLengthDropsOnlyThatClient) {
    Monitor m;
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    auto good = m.client("good");
    ASSERT_TRUE(good->sendEvent("<a/>"));

    Conn bad = connectLoopback(m.svc().port());
    ASSERT_TRUE(bad);
    // The four length bytes are big-endian 0x01000001, or 16777217, one more than the limit. The
    // explicit size 4 is needed because the literal contains zero bytes and would otherwise end
    // after the first byte. A proper opening goes first so that the length is what gets the client
    // dropped.
    ASSERT_TRUE(bad.send(kesu::logOpening("1", "bad") + std::string("\x01\x00\x00\x01", 4) + "xxxx"));
    EXPECT_TRUE(bad.waitClosed());

    ASSERT_TRUE(good->sendEvent("<b/>"));
    EXPECT_TRUE(m.fileIs(0, kHead + "<a/><b/>"));
    EXPECT_TRUE(contains(m.svc().serviceLogText(),
                         "serviceLogClient - dropping client: message length 16777217 exceeds 16777216 bytes\n"));
}

// Concurrent clients, events of every size up to past one read: each arrives whole, exactly once.
TEST(LogMonitor, SixteenClientsEveryEventWholeAndOnce) {
    Monitor m;
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    const int kClients = 16, kEvents = 300;
    std::vector<std::string> expected;
    for (int c = 0; c < kClients; ++c)
        for (int e = 0; e < kEvents; ++e) {
            // Sizes from 0 to 996 bytes, spread by fixed factors so that each run sends the same
            // data. Events 7, 57 and so on up to 257 are the long ones, six per client.
            size_t pad = static_cast<size_t>((c * 7919 + e * 104729) % 997);
            if (e % 50 == 7) pad = 70000;  // longer than one read
            expected.push_back("<e c=\"" + std::to_string(c) + "\" n=\"" + std::to_string(e) + "\" p=\"" +
                               std::string(pad, 'p') + "\"/>");
        }
    std::vector<std::thread> threads;
    std::vector<int> failures(kClients, 0);
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            // An exception leaving a thread would end the whole test program, so it is turned into
            // -1 here. Each thread writes only its own slot of `failures` and just reads
            // `expected`, so no lock is needed.
            try {
                kesu::LogClient client("127.0.0.1", m.svc().port(), "client" + std::to_string(c));
                for (int e = 0; e < kEvents; ++e)
                    if (!client.sendEvent(expected[static_cast<size_t>(c * kEvents + e)] + "\n")) ++failures[c];
            } catch (const std::exception&) {
                failures[c] = -1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(kClients, 0));
    ASSERT_TRUE(m.svc().stop());

    std::string text = m.text(0);
    ASSERT_GE(text.size(), kHead.size() + kShutDown.size());
    EXPECT_EQ(text.substr(text.size() - kShutDown.size()), kShutDown);
    std::vector<std::string> got = lines(text.substr(kHead.size(), text.size() - kHead.size() - kShutDown.size()));
    // Clients interleave freely, so both lists are sorted before comparing. A lost, doubled or
    // torn event still shows; the order of one client's events is not checked here.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got.size(), expected.size());
    // Compared as a plain boolean so that a failure does not print thousands of long lines; the
    // sizes above give the first hint.
    EXPECT_TRUE(got == expected);
}

// Descriptors past 1023 are served like any other.
TEST(LogMonitor, MoreThan1024Clients) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = 4096;
    // The test holds one end of each connection itself, and a child process inherits the limit, so
    // it is raised before the service starts. The soft limit may not exceed the hard one, which is
    // raised too where needed.
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        if (limit.rlim_max < wanted) limit.rlim_max = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    Monitor m;
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    const int kClients = 1100;
    std::vector<Conn> conns;
    // All connections are opened before the first event is sent, so the service has to hold 1100
    // at the same time.
    for (int c = 0; c < kClients; ++c) {
        conns.push_back(connectLoopback(m.svc().port()));
        ASSERT_TRUE(conns.back()) << "connection " << c;
        ASSERT_TRUE(conns.back().send(kesu::logOpening(std::to_string(c), "many")));
    }
    std::vector<std::string> expected;
    for (int c = 0; c < kClients; ++c) {
        expected.push_back("<c n=\"" + std::to_string(c) + "\"/>");
        ASSERT_TRUE(conns[static_cast<size_t>(c)].send(frameLogMessage(expected.back() + "\n")));
    }
    // Every client is still served: the last one connected answers to nothing, so look at the file.
    EXPECT_TRUE(waitFor([&] { return lines(m.text(0)).size() == 2 + static_cast<size_t>(kClients); }, 20s));
    conns.clear();
    ASSERT_TRUE(m.svc().stop());
    std::vector<std::string> got = lines(m.text(0));
    // Two lines of head, one for each of the 1100 clients and two closing lines make 1104. The
    // erase drops the head and the resize cuts off the closing lines, leaving just the events.
    ASSERT_EQ(got.size(), 4 + static_cast<size_t>(kClients));
    got.erase(got.begin(), got.begin() + 2);
    got.resize(static_cast<size_t>(kClients));
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(got == expected);
}

TEST(LogMonitor, LoggerProgramSendsArgumentsOrLines) {
    Monitor m;
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    const std::string port = std::to_string(m.svc().port());
    // Each argument becomes one event, and the program adds the line break. The second gets number
    // 1 because the first has no macro.
    RunResult args = run({bin("ukesu-logger"), "--name=audit-test", port, "<a/>", "<b x=\"$(sequenceNumber)\"/>"});
    EXPECT_TRUE(args.ok()) << args.err;
    EXPECT_TRUE(m.fileIs(0, kHead + "<a/>\n<b x=\"1\"/>\n"));
    RunResult lines = run({bin("ukesu-logger"), port}, "<c/>\n<d/>\n");
    EXPECT_TRUE(lines.ok()) << lines.err;
    EXPECT_TRUE(m.fileIs(0, kHead + "<a/>\n<b x=\"1\"/>\n<c/>\n<d/>\n"));

    // Nothing is expected to listen on the free port, so the send fails with code 1. Leaving out
    // the port altogether gives code 2.
    RunResult refused = run({bin("ukesu-logger"), std::to_string(freePort()), "<lost/>"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "Error - ")) << refused.err;
    EXPECT_EQ(run({bin("ukesu-logger")}).exitCode, 2);
}

// The default pattern lives in world-writable /tmp, where any user can plant names by the hundred thousand: every
// name taken is skipped, however many there are, and links are never followed.
TEST(LogMonitor, DefaultPatternSkipsEveryTakenName) {
    Monitor m;
    // With the setting gone the service falls back to its own pattern in /tmp. Monitor::start()
    // and file() do not apply then, hence the local `name`.
    m.svc().config().erase("LogNamePattern");
    // Names 0 to 100000 are taken, the first by an ordinary file and the rest by links, so the
    // first free one is 100001.
    constexpr int kPlanted = 100001;
    auto name = [](int n) { return "/tmp/kesulog" + std::to_string(n) + ".xml"; };
    writeFile("/tmp/kesulog0.xml", "old 0");
    writeFile("/tmp/precious", "keep");
    for (int n = 1; n < kPlanted; ++n) {
        ASSERT_EQ(symlink("/tmp/precious", name(n).c_str()), 0) << n;
        // lchown changes the owner of the link itself; chown would follow it and give away the
        // target.
        ASSERT_EQ(lchown(name(n).c_str(), kAlice.uid, kAlice.gid), 0) << n;
    }
    ASSERT_TRUE(m.svc().start()) << m.svc().stderrText();
    EXPECT_TRUE(waitFor([&] { return tryReadFile(name(kPlanted)) == kHead; })) << m.svc().serviceLogText();
    auto client = m.client();
    ASSERT_TRUE(client->sendEvent("<e/>\n"));
    EXPECT_TRUE(waitFor([&] { return tryReadFile(name(kPlanted)) == kHead + "<e/>\n"; }));
    // With 100002 taken as well, the rotation must land on 100003, and the closing comment of the
    // old file must name that one and not the skipped name.
    ASSERT_EQ(symlink("/tmp/precious", name(kPlanted + 1).c_str()), 0);  // planted while it runs
    m.signal(SIGUSR1);
    EXPECT_TRUE(waitFor([&] { return tryReadFile(name(kPlanted + 2)) == kHead; }));
    ASSERT_TRUE(m.svc().stop());
    EXPECT_EQ(readFile("/tmp/kesulog0.xml"), "old 0");
    EXPECT_EQ(readFile("/tmp/precious"), "keep");
    EXPECT_EQ(readFile(name(kPlanted)), kHead + "<e/>\n" + rotatingTo(name(kPlanted + 2)));
    EXPECT_FALSE(contains(m.svc().serviceLogText(), "can't open audit file")) << m.svc().serviceLogText();
    // These files lie outside the service directory, so the test removes them itself, up to
    // 100003.
    for (int n = 0; n <= kPlanted + 2; ++n) unlink(name(n).c_str());
    unlink("/tmp/precious");
}

// SIGHUP reopens the audit file, as log daemons do: the monitor goes on in the next file of its pattern (the
// signal used to end it).
TEST(LogMonitor, HangupGoesOnInTheNextFile) {
    Monitor m;
    ASSERT_TRUE(m.start()) << m.svc().stderrText();
    // The expected files are the same as after SIGUSR1: the old one closed with the name of the
    // next, and the next holding only its head.
    m.signal(SIGHUP);
    EXPECT_TRUE(m.fileIs(0, kHead + rotatingTo(m.file(1))));
    EXPECT_TRUE(m.fileIs(1, kHead));
    EXPECT_TRUE(m.svc().running());
    ASSERT_TRUE(m.svc().stop());
    EXPECT_EQ(m.svc().exitCode(), 0);
}
