// Audit files collected centrally with rsyslog, set up as examples/collect/ shows: a log monitor writes and
// rotates its files, one rsyslog reads them with imfile and ships them over RELP, a second rsyslog collects them.
// The events that arrive are compared with those sent, byte for byte, through rotations, restarts and an outage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox.h"

using namespace sbx;
namespace fs = std::filesystem;

namespace {

const std::string kExamples = std::string(UKESUD_SOURCE_DIR) + "/examples/collect/";
const std::string kRsyslogd = "/usr/sbin/rsyslogd";

// The example's text with each placeholder replaced; every placeholder must be there.
std::string adapted(const std::string& exampleFile, const std::vector<std::pair<std::string, std::string>>& swaps) {
    std::string text = readFile(kExamples + exampleFile);
    for (const auto& [from, to] : swaps) {
        if (!contains(text, from)) throw std::runtime_error(exampleFile + " no longer holds " + from);
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

// One rsyslogd with its own configuration, work directory, PID file and output, all under `dir`.
class Rsyslog {
public:
    explicit Rsyslog(std::string dir) : m_dir(std::move(dir)) {
        fs::create_directories(m_dir + "/work");
    }
    const std::string& dir() const { return m_dir; }
    std::string workDir() const { return m_dir + "/work"; }
    std::string config() const { return m_dir + "/rsyslog.conf"; }
    void start() {
        m_process.start({kRsyslogd, "-n", "-f", config(), "-i", m_dir + "/rsyslogd.pid"}, m_dir + "/output");
    }
    bool stop() { return m_process.stop(20s); }
    bool running() { return m_process.running(); }
    // What it said on its outputs and in its own log.
    std::string diagnostics() const {
        return m_process.output() + tryReadFile(m_dir + "/rsyslog.log").value_or("");
    }

private:
    std::string m_dir;
    BackgroundProcess m_process;
};

// Events as ukesu-logger sends them and as the monitor writes them (sequence numbers expanded). The shapes are
// those a framing could get wrong: lines that begin with "<" or a comment, indented and empty lines, a tab,
// UTF-8 and one event far longer than rsyslog's default message size.
class Events {
public:
    std::vector<std::string> next(int count) {
        static const std::vector<std::pair<std::string, std::string>> shapes = {
            {"<event seq=\"", "\" user=\"alice\" what=\"login\"/>"},
            {"<event seq=\"", "\" user=\"bob\">\n  <detail>two\tlines</detail>\n<!-- a client's comment -->\n</event>"},
            {"<event seq=\"", "\">\n\n<note>after an empty line: zo\xc3\xab paid \xe2\x82\xac" "5</note>\n</event>"},
            {"<event seq=\"", "\" size=\"large\">" + std::string(100000, 'x') + "</event>"},
            {"<event seq=\"", "\">logout</event>"},
        };
        std::vector<std::string> sent;
        for (int i = 0; i < count; ++i) {
            const auto& [head, tail] = shapes[static_cast<size_t>(m_count++) % shapes.size()];
            sent.push_back(head + "$(sequenceNumber)" + tail);
            m_written += head + std::to_string(m_count) + tail + "\n";
        }
        return sent;
    }
    // Everything the monitor has been sent so far, as it writes it.
    const std::string& written() const { return m_written; }

private:
    int m_count = 0;
    std::string m_written;
};

class AuditCollection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(exists(kRsyslogd)) << "rsyslogd is missing: scripts/deps.sh installs rsyslog and rsyslog-relp";

        m_root = m_scratch.path();
        m_auditDir = m_root + "/audit";
        m_centralDir = m_root + "/central";
        fs::create_directories(m_auditDir);
        fs::permissions(m_auditDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

        m_monitor.set("ServiceType", "logmonitor");
        m_monitor.set("LogNamePattern", m_auditDir + "/audit-%Y%m%d-%N.xml");
        ASSERT_TRUE(m_monitor.start()) << m_monitor.stderrText();

        const std::string port = std::to_string(freePort());
        const std::string collectorConf =
            adapted("collector.conf", {{"/var/lib/rsyslog-audit", m_collector.workDir()},
                                       {"/var/log/rsyslog-audit.log", m_collector.dir() + "/rsyslog.log"},
                                       {"/var/log/kesu-central/", m_centralDir + "/"},
                                       {"port=\"2514\"", "port=\"" + port + "\""}});
        const std::string senderConf = adapted("sender.conf", {{"/var/log/kesu/", m_auditDir + "/"},
                                                               {"collector.example.net", "127.0.0.1"},
                                                               {"port=\"2514\"", "port=\"" + port + "\""}});
        // Nothing of the host's: every path outside comments is in this test's folder.
        for (const std::string* conf : {&collectorConf, &senderConf})
            for (const std::string& line : lines(*conf))
                ASSERT_TRUE(!contains(line, "/var/") || line.find('#') < line.find("/var/")) << line;
        writeFile(m_collector.config(), collectorConf);
        // The sender's snippet goes into an rsyslog whose main file sets the work directory, as on a host.
        writeFile(m_sender.dir() + "/ukesud-audit.conf", senderConf);
        writeFile(m_sender.config(), "global(workDirectory=\"" + m_sender.workDir() + "\")\n"
                                     "syslog.* action(type=\"omfile\" file=\"" + m_sender.dir() + "/rsyslog.log\")\n"
                                     "include(file=\"" + m_sender.dir() + "/ukesud-audit.conf\")\n");
        // Loads the modules too: a missing rsyslog-relp shows here.
        for (Rsyslog* r : {&m_collector, &m_sender}) {
            RunResult check = run({kRsyslogd, "-N1", "-f", r->config()});
            ASSERT_TRUE(check.ok()) << check.err;
        }
        m_port = std::stoi(port);
        startCollector();
        m_sender.start();
    }

    void startCollector() {
        m_collector.start();
        ASSERT_TRUE(waitFor([&] { return isListening(m_port) || !m_collector.running(); }) && m_collector.running())
            << m_collector.diagnostics();
    }

    void send(const std::vector<std::string>& events) {
        std::vector<std::string> argv = {bin("ukesu-logger"), std::to_string(m_monitor.port())};
        argv.insert(argv.end(), events.begin(), events.end());
        RunResult r = run(argv);
        ASSERT_TRUE(r.ok()) << r.err;
    }

    // The one file the collector writes: central/HOST/ukesud-audit.xml, whatever the host is called.
    std::string collected() const {
        std::error_code ec;
        for (const auto& host : fs::directory_iterator(m_centralDir, ec))
            if (auto text = tryReadFile(host.path().string() + "/ukesud-audit.xml")) return *text;
        return "";
    }
    std::string collectedPath() const {
        for (const auto& host : fs::directory_iterator(m_centralDir)) return host.path().string() + "/ukesud-audit.xml";
        return "";
    }
    bool collectedIs(const std::string& expected, Millis timeout = 30s) {
        return waitFor([&] { return collected() == expected; }, timeout, 100ms);
    }
    // Audit files in the order the monitor opened them (audit-DATE-N.xml, N below 10 here).
    std::vector<std::string> auditFiles() const {
        std::vector<std::string> names;
        for (const auto& f : fs::directory_iterator(m_auditDir)) names.push_back(f.path());
        std::sort(names.begin(), names.end());
        return names;
    }
    void rotate() {
        const size_t before = auditFiles().size();
        ::kill(m_monitor.pid(), SIGUSR1);
        ASSERT_TRUE(waitFor([&] { return auditFiles().size() == before + 1; }));
    }
    std::string why() {
        return "sender:\n" + m_sender.diagnostics() + "\ncollector:\n" + m_collector.diagnostics();
    }

    ServiceDir m_scratch{"auditcollect"};
    std::string m_root, m_auditDir, m_centralDir;
    Service m_monitor{"auditship"};
    Rsyslog m_collector{m_scratch.path() + "/collector"};
    Rsyslog m_sender{m_scratch.path() + "/sender"};
    int m_port = 0;
    Events m_events;
};

// Sizes are compared before the text so that a failure names the gap rather than printing 100 KiB events.
#define EXPECT_COLLECTED(expected)                                                               \
    do {                                                                                         \
        const std::string& want_ = (expected);                                                   \
        const bool same_ = collectedIs(want_);                                                   \
        EXPECT_EQ(collected().size(), want_.size()) << why();                                    \
        EXPECT_TRUE(same_) << "collected text differs from the events sent\n" << why();          \
    } while (0)

}  // namespace

TEST_F(AuditCollection, EveryEventArrivesOnceInOrderThroughRotationsRestartsAndAnOutage) {
    // The file being written is followed too: its events arrive before any rotation, the last one included.
    send(m_events.next(5));
    EXPECT_COLLECTED(m_events.written());

    // A rotated file is complete; the events of the next one follow those of the first.
    rotate();
    const std::string first = readFile(auditFiles().front());
    EXPECT_TRUE(contains(first, "</events>\n<!-- Rotating to new log file: ")) << first.substr(first.size() - 200);
    send(m_events.next(3));
    EXPECT_COLLECTED(m_events.written());

    // A sender restarted goes on from where it stopped: nothing is shipped twice.
    ASSERT_TRUE(m_sender.stop());
    m_sender.start();
    send(m_events.next(4));
    EXPECT_COLLECTED(m_events.written());

    // While the collector is down, events wait with the sender and arrive in order once it is back.
    ASSERT_TRUE(m_collector.stop());
    send(m_events.next(3));
    rotate();
    send(m_events.next(2));
    startCollector();
    EXPECT_COLLECTED(m_events.written());

    // The monitor's closing lines are not events: a shutdown ships nothing more.
    ASSERT_TRUE(m_monitor.stop());
    EXPECT_TRUE(contains(readFile(auditFiles().back()), "</events>\n<!-- Service shut down -->\n"));
    std::this_thread::sleep_for(4s);  // longer than the sender's readTimeout
    EXPECT_EQ(collected().size(), m_events.written().size()) << why();

    // Collected events are for the auditors: the collector's folder and file are not for every user.
    struct stat st {};
    ASSERT_EQ(::stat(collectedPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(fs::path(collectedPath()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // The monitor's files are root's, mode 0644 less the umask it started with (ours): hence the 0750 folder.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_EQ(::stat(auditFiles().front().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
    EXPECT_EQ(st.st_uid, 0u);
}
