// The login service under load and faults: a flood of idle connections next to real logins, a shutdown in the
// middle of a login load, and links planted where the service writes while it runs. Every wait is bounded.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// ---- Process census from /proc --------------------------------------------------------------------------------

struct Proc {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    std::string cmd;
    bool ours = false;  // in this sandbox's mount namespace (unknown for zombies)
};

std::string mountNamespace(const std::string& pid) {
    char buf[128] = {};
    ssize_t n = readlink(("/proc/" + pid + "/ns/mnt").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<pid_t> allPids() {
    std::vector<pid_t> pids;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            long v = std::strtol(e->d_name, &end, 10);
            if (end && *end == '\0' && v > 0 && v != getpid()) pids.push_back(static_cast<pid_t>(v));
        }
        closedir(d);
    }
    return pids;
}

std::vector<Proc> processTable() {
    static const std::string own = mountNamespace("self");
    std::vector<Proc> table;
    for (pid_t pid : allPids()) {
        auto stat = tryReadFile("/proc/" + std::to_string(pid) + "/stat");
        if (!stat || stat->rfind(')') == std::string::npos) continue;
        Proc p;
        p.pid = pid;
        std::istringstream in(stat->substr(stat->rfind(')') + 1));
        if (!(in >> p.state >> p.parent)) continue;
        p.cmd = cmdline(pid);
        p.ours = mountNamespace(std::to_string(pid)) == own;
        table.push_back(std::move(p));
    }
    return table;
}

// The listener and every process forked from it that has not become an engine carry the service's title,
// which names its port.
std::vector<Proc> serviceProcesses(int port) {
    const std::string title = "(port " + std::to_string(port) + ")";
    std::vector<Proc> out;
    for (Proc& p : processTable())
        if (p.ours && p.state != 'Z' && contains(p.cmd, title)) out.push_back(std::move(p));
    return out;
}

std::vector<Proc> runningEngines() {
    const std::string engine = bin("ukesu-demo-engine");
    std::vector<Proc> out;
    for (Proc& p : processTable())
        if (p.ours && p.state != 'Z' && p.cmd.rfind(engine, 0) == 0) out.push_back(std::move(p));
    return out;
}

// Zombies left by the service: children of the listener or of a connection process that nobody collected.
std::vector<pid_t> zombiesOf(pid_t listener, int port) {
    std::set<pid_t> parents{listener};
    for (const Proc& p : serviceProcesses(port)) parents.insert(p.pid);
    std::vector<pid_t> out;
    for (const Proc& p : processTable())
        if (p.state == 'Z' && parents.count(p.parent)) out.push_back(p.pid);
    return out;
}

std::string describe(const std::vector<Proc>& procs) {
    std::string out;
    for (const Proc& p : procs) out += std::to_string(p.pid) + " " + p.state + " [" + p.cmd + "]\n";
    return out;
}

// ---- Logins ---------------------------------------------------------------------------------------------------

enum class Outcome { engine, refused, notServed, acceptedWithoutEngine };

// Reads the demo engine's report up to its last line; false when the connection ends first.
bool engineSpoke(kesu::Connection& conn) {
    std::string text;
    char buf[4096];
    while (!contains(text, "\nEND\n")) {
        int n = conn.readSome(buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return text.rfind("Hello kesu, this is the ukesud demo engine\n", 0) == 0;
}

// One login under Kesu-User; the connection is kept in `keep` when given (its engine then lives on).
Outcome login(int port, std::unique_ptr<kesu::Connection>* keep = nullptr) {
    try {
        auto conn = std::make_unique<kesu::Connection>("127.0.0.1", port, 10);
        kesu::LoginBlock block = kesu::buildLoginBlock({"kesu", "any", "loadhost", "", 0, 0});
        if (!conn->sendAll(block.data(), block.size())) return Outcome::notServed;
        kesu::Verdict verdict = conn->readVerdict();
        if (!verdict.accepted) return Outcome::refused;
        if (!engineSpoke(*conn)) return Outcome::acceptedWithoutEngine;
        if (keep) *keep = std::move(conn);
        return Outcome::engine;
    } catch (const kesu::ClientError&) {
        return Outcome::notServed;  // refused connection, or closed before any verdict
    }
}

bool echoes(kesu::Connection& conn, const std::string& line) {
    if (!conn.sendAll(line)) return false;
    std::string got(line.size(), '\0');
    return conn.recvExact(got.data(), got.size()) && got == line;
}

// True when the peer has sent something or closed (nothing waits for more).
bool readableNow(const Conn& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

// Lines of the service log that start with `prefix`.
size_t logLinesStartingWith(const Service& svc, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : lines(svc.serviceLogText()))
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace

// Hundreds of clients that connect and say nothing each cost only their own process and their own time-out.
TEST(Reliability, IdleFloodLeavesRoomForLoginsAndNothingBehind) {
    ASSERT_TRUE(raiseDescriptorLimit(4096));
    constexpr int kTimeout = 10;
    Service svc("floodsvc");
    svc.set("HandshakeTimeout", std::to_string(kTimeout));
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();

    constexpr size_t kIdle = 500;
    const auto floodStart = std::chrono::steady_clock::now();
    // What depends on the idle connections all being held is judged only while no time-out can have struck.
    auto beforeAnyTimeout = [&] {
        return std::chrono::steady_clock::now() - floodStart < std::chrono::seconds(kTimeout - 2);
    };
    std::vector<Conn> idle;
    for (size_t i = 0; i < kIdle; ++i) {
        idle.push_back(connectLoopback(port, 10s));
        ASSERT_TRUE(idle.back()) << "idle connection " << i;
    }
    bool allHeld = waitFor([&] { return serviceProcesses(port).size() >= kIdle + 1 || !beforeAnyTimeout(); }, 20s);
    if (beforeAnyTimeout()) {
        EXPECT_TRUE(allHeld) << serviceProcesses(port).size() << " processes for " << kIdle << " connections";
    }

    // Real clients, several at once, still get their engines.
    constexpr int kLogins = 8;
    std::vector<Outcome> outcomes(kLogins, Outcome::notServed);
    std::vector<std::unique_ptr<kesu::Connection>> sessions(kLogins);
    std::vector<std::thread> clients;
    for (int i = 0; i < kLogins; ++i) clients.emplace_back([&, i] { outcomes[i] = login(port, &sessions[i]); });
    for (auto& t : clients) t.join();
    EXPECT_EQ(outcomes, std::vector<Outcome>(kLogins, Outcome::engine));
    EXPECT_EQ(runningEngines().size(), static_cast<size_t>(kLogins)) << describe(runningEngines());

    // No idle connection was dropped before its time.
    if (beforeAnyTimeout()) {
        size_t early = 0;
        for (const Conn& c : idle) early += readableNow(c) ? 1 : 0;
        EXPECT_EQ(early, 0u);
    }

    // Once the time-out has passed every idle connection is closed and its process gone; nothing was left
    // uncollected on the way.
    for (size_t i = 0; i < kIdle; ++i) ASSERT_TRUE(idle[i].waitClosed(std::chrono::seconds(kTimeout + 10))) << i;
    EXPECT_TRUE(waitFor([&] { return serviceProcesses(port).size() == 1; }, 10s)) << describe(serviceProcesses(port));
    EXPECT_EQ(zombiesOf(svc.pid(), port), std::vector<pid_t>{});

    // The engines belong to their sessions and end with them.
    for (auto& s : sessions) ASSERT_TRUE(s && echoes(*s, "still here\n"));
    sessions.clear();
    EXPECT_TRUE(waitFor([] { return runningEngines().empty(); })) << describe(runningEngines());
    EXPECT_EQ(login(port), Outcome::engine);
    EXPECT_TRUE(svc.stop());
}

// A SIGTERM in the middle of a login load ends the listener only: every accepted login gets its engine, running
// sessions go on, and the connection processes end by themselves without leaving zombies.
TEST(Reliability, ShutdownDuringLoginLoad) {
    constexpr int kTimeout = 3;
    Service svc("termsvc");
    svc.set("HandshakeTimeout", std::to_string(kTimeout));
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const int port = svc.port();
    const pid_t listener = svc.pid();

    std::vector<std::unique_ptr<kesu::Connection>> held(3);
    for (auto& h : held) ASSERT_EQ(login(port, &h), Outcome::engine);

    constexpr int kClients = 8;
    std::atomic<bool> stopLoad{false};
    std::atomic<int> engines{0}, refused{0}, notServed{0}, halfStarted{0};
    std::vector<std::thread> load;
    for (int i = 0; i < kClients; ++i)
        load.emplace_back([&] {
            while (!stopLoad) {
                switch (login(port)) {
                    case Outcome::engine: ++engines; break;
                    case Outcome::refused: ++refused; break;
                    case Outcome::notServed: ++notServed; break;
                    case Outcome::acceptedWithoutEngine: ++halfStarted; break;
                }
            }
        });
    ASSERT_TRUE(waitFor([&] { return engines >= 40; }, 60s)) << engines;

    std::vector<pid_t> zombies;
    ASSERT_EQ(kill(listener, SIGTERM), 0);
    bool ended = waitFor([&] {
        for (pid_t z : zombiesOf(listener, port)) zombies.push_back(z);
        return !svc.running();
    }, 10s, 5ms);
    // The load runs on until a login after the end has met the closed port.
    const int notServedBefore = notServed;
    const bool metClosedPort = ended && waitFor([&] { return notServed > notServedBefore; }, 10s);
    stopLoad = true;
    for (auto& t : load) t.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(svc.exitCode(), 0);
    EXPECT_EQ(zombies, std::vector<pid_t>{});
    EXPECT_EQ(halfStarted, 0);
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(metClosedPort);  // the port really closed under the load

    // Sessions that were running keep their engines; every other process of the service ends within its time-out.
    for (auto& h : held) EXPECT_TRUE(echoes(*h, "after the shutdown\n"));
    EXPECT_TRUE(waitFor([&] { return serviceProcesses(port).empty(); }, std::chrono::seconds(kTimeout + 5)))
        << describe(serviceProcesses(port));
    EXPECT_TRUE(waitFor([&] { return runningEngines().size() == held.size(); })) << describe(runningEngines());
    held.clear();
    EXPECT_TRUE(waitFor([] { return runningEngines().empty(); })) << describe(runningEngines());
}

// The status file is rewritten on request long after the start: a link planted there in the meantime, or a
// dangling one at the start, is never written through, and neither is a dangling link at the service log.
TEST(Reliability, LinksPlantedAtTheStatusFileAndServiceLog) {
    enum class At { statusWhileRunning, statusAtStart, logAtStart };
    struct Case {
        const char* what;
        At at;
        bool dangling;
    };
    const Case cases[] = {
        {"status file, existing target, planted while running", At::statusWhileRunning, false},
        {"status file, dangling, planted while running", At::statusWhileRunning, true},
        {"status file, dangling, at the start", At::statusAtStart, true},
        {"service log, dangling, at the start", At::logAtStart, true},
    };
    const std::string victim = "/etc/ukesu-link-victim";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(victim.c_str());
        if (!c.dangling) writeFile(victim, "precious\n", 0600);
        Service svc("plantsvc");
        const std::string planted = c.at == At::logAtStart ? svc.serviceLog() : svc.statusFile();
        unlink(planted.c_str());
        if (c.at != At::statusWhileRunning) {
            ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        }
        ASSERT_TRUE(svc.start()) << svc.stderrText();

        if (c.at == At::statusWhileRunning) {
            ASSERT_TRUE(waitFor([&] { return exists(svc.statusFile()); }));
            ASSERT_EQ(unlink(planted.c_str()), 0);
            ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
            // Each pass of the serving loop handles pending requests, then logs its wait.
            const size_t waits = logLinesStartingWith(svc, "handleClients - waiting");
            ASSERT_EQ(kill(svc.pid(), SIGINT), 0);
            EXPECT_TRUE(waitFor([&] { return logLinesStartingWith(svc, "handleClients - waiting") > waits; }));
        }
        EXPECT_EQ(login(svc.port()), Outcome::engine);  // still serving
        EXPECT_TRUE(svc.stop());

        if (c.dangling) {
            EXPECT_FALSE(exists(victim));
        } else {
            EXPECT_EQ(readFile(victim), "precious\n");
        }
        char target[256] = {};
        EXPECT_GT(readlink(planted.c_str(), target, sizeof target - 1), 0) << "the link itself was replaced";
        unlink(planted.c_str());
    }
    unlink(victim.c_str());
}
