// A login service from start to end: detaching, PID file and its lock, status file, signals, the listener's
// one process per connection, the handshake time-out, the status page and the files it must never follow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// True while some process holds a lock on the file (what the status query relies on).
bool pidFileLocked(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

std::vector<std::string> fdTargets(pid_t pid) {
    std::vector<std::string> out;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256] = {};
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) out.push_back(std::to_string(fd) + " " + target);
    }
    return out;
}

bool closeOnExec(pid_t pid, const std::string& fdAndTarget) {
    std::string fd = fdAndTarget.substr(0, fdAndTarget.find(' '));
    std::string info = readFile("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    auto at = info.find("flags:");
    if (at == std::string::npos) return false;
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    return (flags & O_CLOEXEC) != 0;
}

std::vector<std::string> withPrefix(const std::vector<std::string>& targets, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& t : targets)
        if (contains(t, part)) out.push_back(t);
    return out;
}

std::string statusPage(int port) {
    Conn c = connectLoopback(port);
    if (!c) return {};
    c.send("GET / HTTP/1.0\r\n\r\n");
    return c.recvAll();
}

std::string pageRow(const std::string& key, const std::string& value) {
    return "<tr><td class=\"tb\">" + key + "</td><td class=\"tb\">" + value + "</td></tr>\n";
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string fdTarget(pid_t pid, int fd) {
    char target[512] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("<none>");
}

void plantAsAlice(const std::string& path, const std::string& content) {
    writeFile(path, content, 0644);
    ASSERT_EQ(chown(path.c_str(), kAlice.uid, kAlice.gid), 0);
}

}  // namespace

TEST(Daemon, ForegroundStartPidFileStatusFileSignalsAndOrderlyEnd) {
    Service svc("fgsvc");
    svc.dir().writeEnv({{"GREETING", "hello"}});
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const std::string pid = std::to_string(svc.pid());
    const std::string port = std::to_string(svc.port());
    // The port listens from Init on; the PID file and the status file come with Run, before the first wait.
    ASSERT_TRUE(waitFor([&] { return contains(svc.serviceLogText(), "handleClients - waiting\n"); }))
        << svc.serviceLogText();

    // The PID file: this very process (no fork in the foreground), no line end, locked while it lives.
    EXPECT_EQ(readFile(svc.pidFile()), pid);
    EXPECT_TRUE(pidFileLocked(svc.pidFile()));
    EXPECT_TRUE(contains(svc.stderrText(), "Writing process ID to /var/run/fgsvc.pid\n")) << svc.stderrText();

    // Neither the listener nor the PID file may reach an engine.
    auto fds = fdTargets(svc.pid());
    auto sockets = withPrefix(fds, "socket:"), pidFiles = withPrefix(fds, "/run/fgsvc.pid");
    ASSERT_EQ(sockets.size(), 1u);
    ASSERT_EQ(pidFiles.size(), 1u);
    EXPECT_TRUE(closeOnExec(svc.pid(), sockets[0]));
    EXPECT_TRUE(closeOnExec(svc.pid(), pidFiles[0]));

    const std::string log = svc.serviceLogText();
    EXPECT_EQ(log.rfind("*Daemonize = false\n", 0), 0u) << log;
    for (const std::string& line : std::vector<std::string>{"createListener complete - listening on port " + port, "CKesuD::Run starting",
                                   "handleClients - starting", "handleClients - waiting"})
        EXPECT_TRUE(contains(log, line + "\n")) << line;

    const std::string status = readFile(svc.statusFile());
    EXPECT_EQ(status.rfind("fgsvc running as process " + pid + "\nEffective User ID 0\nReal User ID      0\n"
                           "Configuration values follow\n*Daemonize = false\n",
                           0),
              0u)
        << status;
    EXPECT_TRUE(contains(status, "SockPort = " + port + "\n"));
    EXPECT_TRUE(status.ends_with("Environment variables follow\nGREETING = ********\n")) << status;

    // SIGINT rewrites the status file and the service keeps serving; SIGUSR1 changes nothing for a login service.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(unlink(svc.statusFile().c_str()), 0);
        kill(svc.pid(), SIGINT);
        EXPECT_TRUE(waitFor([&] { return exists(svc.statusFile()); })) << "round " << round;
    }
    EXPECT_EQ(readFile(svc.statusFile()), status);
    kill(svc.pid(), SIGUSR1);
    EXPECT_TRUE(contains(statusPage(svc.port()), "HTTP/1.0 200 OK\n"));
    EXPECT_TRUE(svc.running());

    // SIGTERM ends it with status 0, and it takes its PID file with it.
    kill(svc.pid(), SIGTERM);
    ASSERT_TRUE(svc.waitExit());
    EXPECT_EQ(svc.exitSignal(), 0);
    EXPECT_EQ(svc.exitCode(), 0);
    EXPECT_FALSE(exists(svc.pidFile()));
}

TEST(Daemon, DetachedStartLeavesTheStarterAndRunsInItsOwnSession) {
    Service svc("bgsvc");
    ASSERT_TRUE(svc.start(true)) << svc.stderrText();
    const pid_t daemon = svc.pid();
    EXPECT_EQ(svc.exitCode(), 0);  // the starter
    EXPECT_EQ(svc.stdoutText(),
              "running as process " + std::to_string(daemon) + " servicing port " + std::to_string(svc.port()) + "\n");
    EXPECT_TRUE(pidFileLocked(svc.pidFile()));

    std::string stat = readFile("/proc/" + std::to_string(daemon) + "/stat");
    std::vector<std::string> fields;
    std::string rest = stat.substr(stat.rfind(')') + 2);
    for (size_t at = 0; at != std::string::npos;) {
        size_t next = rest.find(' ', at);
        fields.push_back(rest.substr(at, next == std::string::npos ? next : next - at));
        at = next == std::string::npos ? next : next + 1;
    }
    ASSERT_GT(fields.size(), 3u);
    EXPECT_EQ(fields[3], std::to_string(daemon));  // session id: setsid() made it a session leader

    EXPECT_TRUE(contains(statusPage(svc.port()), "HTTP/1.0 200 OK\n"));
    EXPECT_TRUE(svc.stop());
}

TEST(Daemon, PortInUseIsReportedExactlyAndEndsWithoutDetaching) {
    Service svc("busysvc");
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(svc.port()));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(listen(blocker, 1), 0);

    svc.set("*Daemonize", "true");
    svc.start(false, 3s);
    ASSERT_TRUE(svc.waitExit());
    close(blocker);
    EXPECT_EQ(svc.exitCode(), 1);

    const std::string port = std::to_string(svc.port());
    const std::string message = "Error encountered while creating listener: Port " + port +
                                " is being used by another process,\n  the command 'netstat -anp | grep " + port +
                                "' may help identify the culprit\n";
    EXPECT_TRUE(contains(svc.stderrText(), message)) << svc.stderrText();
    EXPECT_TRUE(contains(svc.serviceLogText(), message)) << svc.serviceLogText();
    EXPECT_EQ(svc.stdoutText(), "");  // never detached
    EXPECT_FALSE(exists(svc.pidFile()));
}

TEST(Daemon, HandshakeTimeoutClosesAnIdleClient) {
    struct Case {
        const char* timeout;
        bool closes;
    };
    for (const Case& c : {Case{"1", true}, Case{"0", false}}) {
        SCOPED_TRACE(std::string("HandshakeTimeout=") + c.timeout);
        Service svc("idlesvc");
        svc.set("HandshakeTimeout", c.timeout);
        ASSERT_TRUE(svc.start()) << svc.stderrText();
        Conn idle = connectLoopback(svc.port());
        ASSERT_TRUE(idle);
        EXPECT_FALSE(idle.waitClosed(300ms));  // the full time-out, not a left-over of someone else's
        if (c.closes) {
            EXPECT_TRUE(idle.waitClosed(5s));
            EXPECT_TRUE(waitFor([&] { return childrenOf(svc.pid()).empty(); }));
        } else {
            EXPECT_FALSE(idle.waitClosed(1500ms));
        }
        EXPECT_TRUE(svc.stop());
    }
}

TEST(Daemon, EveryConnectionGetsExactlyOneProcess) {
    Service svc("burstsvc");
    svc.set("HandshakeTimeout", "60");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const std::string listenerSocket = withPrefix(fdTargets(svc.pid()), "socket:").at(0);
    const std::string listenerInode = listenerSocket.substr(listenerSocket.find(' ') + 1);

    // Each client says its first byte: a process is made for a connection once it has spoken.
    constexpr size_t kClients = 50;
    std::vector<Conn> clients(kClients);
    std::vector<std::thread> starters;
    for (size_t i = 0; i < kClients; ++i)
        starters.emplace_back([&, i] {
            clients[i] = connectLoopback(svc.port());
            if (clients[i]) clients[i].send("k");
        });
    for (auto& t : starters) t.join();
    for (const auto& c : clients) ASSERT_TRUE(c);

    EXPECT_TRUE(waitFor([&] { return childrenOf(svc.pid()).size() >= kClients; }))
        << childrenOf(svc.pid()).size();
    // Twice round the listener's loop (it writes the status file at its wait): whatever it made for these
    // connections is there by now.
    for (int round = 0; round < 2; ++round) {
        ::unlink(svc.statusFile().c_str());
        ASSERT_EQ(::kill(svc.pid(), SIGINT), 0);
        ASSERT_TRUE(waitFor([&] { return exists(svc.statusFile()); }));
    }
    const auto children = childrenOf(svc.pid());
    EXPECT_EQ(children.size(), kClients);
    // A second process for a connection would hold a socket another one holds too.
    std::set<std::string> sockets;
    for (pid_t child : children)
        for (const std::string& socket : withPrefix(fdTargets(child), "socket:")) sockets.insert(socket);
    EXPECT_EQ(sockets.size(), 2 * kClients);

    // A connection process holds its client and its line to the listener, not the listener nor the PID file lock.
    ASSERT_FALSE(children.empty());
    auto childFds = fdTargets(children.front());
    EXPECT_EQ(withPrefix(childFds, "socket:").size(), 2u);
    EXPECT_TRUE(withPrefix(childFds, listenerInode).empty());
    EXPECT_TRUE(withPrefix(childFds, "/run/burstsvc.pid").empty());

    clients.clear();
    EXPECT_TRUE(waitFor([&] { return childrenOf(svc.pid()).empty(); })) << childrenOf(svc.pid()).size();
    EXPECT_TRUE(svc.stop());
}

TEST(Daemon, StatusPageEscapesHidesAndMasks) {
    Service svc("pagesvc");
    svc.set("DisplayName", "Sales <script>alert(1)</script>")
        .set("ServerPrivateKeyPassphrase", "s3cret-pass")
        .set("SSLMode", "disabled");
    svc.dir().writeEnv({{"MARKUP", "a&b"}});
    ASSERT_TRUE(svc.start()) << svc.stderrText();

    const std::string page = statusPage(svc.port());
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\nServer: kesudsvc\nContent-Type: text/html\n\n"
                         "<html><head><title>pagesvc Status</title></head><body>\n",
                         0),
              0u)
        << page;
    EXPECT_FALSE(contains(page, "<script>"));
    EXPECT_FALSE(contains(page, "s3cret-pass"));
    EXPECT_FALSE(contains(page, "Daemonize"));
    for (const std::string& row : {pageRow("DisplayName", "Sales &lt;script&gt;alert(1)&lt;/script&gt;"),
                                  pageRow("ServerPrivateKeyPassphrase", "********"),
                                  pageRow("ServiceDisableODBC", "&nbsp;"), pageRow("MARKUP", "********")})
        EXPECT_TRUE(contains(page, row)) << row << page;
    EXPECT_TRUE(page.ends_with("</table>\n</body></html>\n"));
    EXPECT_TRUE(svc.stop());
}

// The engine environment carries the engines' secrets (database passwords, keys): the page, the status file and
// the service log name its variables but show none of their values, and the status file and the log are their
// owner's alone, whatever the umask; a log left readable by an earlier version is replaced, so that whoever
// kept it open reads nothing new.
TEST(Daemon, EngineEnvironmentValuesStayOffThePageTheStatusFileAndTheLog) {
    Service svc("secretsvc");
    svc.set("SSLMode", "disabled");
    svc.dir().writeEnv({{"DB_PASSWORD", "hunter2"}, {"EMPTY", ""}, {"KESUPATH", "/srv/kesu"}});
    writeFile(svc.statusFile(), "left by an earlier run\n", 0644);
    writeFile(svc.serviceLog(), "an earlier start's lines\n", 0644);
    std::ifstream earlyReader(svc.serviceLog());
    ASSERT_TRUE(earlyReader.is_open());
    const mode_t mask = ::umask(0);
    const bool started = svc.start();
    ::umask(mask);
    ASSERT_TRUE(started) << svc.stderrText();

    const std::string page = statusPage(svc.port());
    EXPECT_FALSE(contains(page, "hunter2")) << page;
    EXPECT_FALSE(contains(page, "/srv/kesu")) << page;
    EXPECT_TRUE(contains(page, "<tr><td>Environment Variables:</td><td>&nbsp;</td></tr>\n" +
                                   pageRow("DB_PASSWORD", "********") + pageRow("EMPTY", "&nbsp;") +
                                   pageRow("KESUPATH", "********") + "</table>\n"))
        << page;

    ASSERT_TRUE(waitFor([&] { return modeOf(svc.statusFile()) == 0600; })) << std::oct << modeOf(svc.statusFile());
    const std::string status = readFile(svc.statusFile());
    EXPECT_TRUE(status.ends_with("Environment variables follow\nDB_PASSWORD = ********\nEMPTY = \nKESUPATH = ********\n"))
        << status;
    EXPECT_FALSE(contains(status, "hunter2"));

    // The engine still gets the values themselves; the log lists them masked.
    EXPECT_TRUE(contains(demoEngineReport(svc.port()), "\nENV DB_PASSWORD=hunter2\n"));
    EXPECT_TRUE(waitFor([&] { return contains(svc.serviceLogText(), "\tDB_PASSWORD=********\n\tEMPTY=\n"
                                                                    "\tKESUPATH=********\n"); }))
        << svc.serviceLogText();
    EXPECT_FALSE(contains(svc.serviceLogText(), "hunter2"));
    EXPECT_FALSE(contains(svc.serviceLogText(), "/srv/kesu"));
    EXPECT_EQ(modeOf(svc.serviceLog()), 0600u);
    std::stringstream early;
    early << earlyReader.rdbuf();
    EXPECT_EQ(early.str(), "an earlier start's lines\n");
    EXPECT_TRUE(svc.stop());
}

// A service that detached holds nothing of whoever started it: its standard streams and its engines' are
// /dev/null. One kept in the foreground keeps them.
TEST(Daemon, DetachedServiceLetsGoOfItsStartersStreams) {
    {
        SCOPED_TRACE("foreground");
        Service svc("fgstreams");
        ASSERT_TRUE(svc.start()) << svc.stderrText();
        EXPECT_EQ(fdTarget(svc.pid(), 1), svc.dir().path() + "/ukesud.stdout");
        EXPECT_EQ(fdTarget(svc.pid(), 2), svc.dir().path() + "/ukesud.stderr");
        EXPECT_TRUE(contains(demoEngineReport(svc.port()), "\nFD 2 " + svc.dir().path() + "/ukesud.stderr\n"));
        EXPECT_TRUE(svc.stop());
    }
    Service svc("bgstreams");
    ASSERT_TRUE(svc.start(true)) << svc.stderrText();
    EXPECT_TRUE(waitFor([&] { return fdTarget(svc.pid(), 2) == "/dev/null"; })) << fdTarget(svc.pid(), 2);
    for (int fd : {0, 1, 2}) EXPECT_EQ(fdTarget(svc.pid(), fd), "/dev/null") << fd;
    // What it had to say while starting still reached the starter.
    EXPECT_TRUE(contains(svc.stderrText(), "Writing process ID to /var/run/bgstreams.pid\n")) << svc.stderrText();

    const std::string report = demoEngineReport(svc.port());
    EXPECT_TRUE(contains(report, "\nFD 0 /dev/null\nFD 1 /dev/null\nFD 2 /dev/null\n")) << report;
    EXPECT_TRUE(svc.stop());
}

// Files another user planted where the service writes are left alone, and the service says so: on standard error
// while it starts (detached or not), and in its service log whenever it has one.
TEST(Daemon, UnusableServiceLogAndStatusFileAreReported) {
    const std::string owner = "it belongs to another user (alice, uid " + std::to_string(kAlice.uid) + ")";
    {
        SCOPED_TRACE("both planted, detached");
        Service svc("loudsvc");
        plantAsAlice(svc.serviceLog(), "alice's log\n");
        plantAsAlice(svc.statusFile(), "alice's status\n");
        ASSERT_TRUE(svc.start(true)) << svc.stderrText();
        EXPECT_TRUE(waitFor([&] { return contains(svc.stderrText(), "Warning - can't write status file"); }))
            << svc.stderrText();
        EXPECT_TRUE(contains(svc.stderrText(), "Warning - can't open service log /tmp/loudsvc.log: " + owner +
                                                   "\n          the service runs without it\n"))
            << svc.stderrText();
        EXPECT_TRUE(contains(svc.stderrText(), "Warning - can't write status file /tmp/loudsvc.stat: " + owner + "\n"))
            << svc.stderrText();
        EXPECT_TRUE(svc.stop());
        EXPECT_EQ(readFile(svc.serviceLog()), "alice's log\n");
        EXPECT_EQ(readFile(svc.statusFile()), "alice's status\n");
    }
    {
        SCOPED_TRACE("status file planted, foreground");
        Service svc("loudsvc2");
        plantAsAlice(svc.statusFile(), "alice's status\n");
        ASSERT_TRUE(svc.start()) << svc.stderrText();
        const std::string line = "dumpStatus - can't write status file /tmp/loudsvc2.stat: " + owner + "\n";
        EXPECT_TRUE(waitFor([&] { return contains(svc.serviceLogText(), line); })) << svc.serviceLogText();
        EXPECT_TRUE(waitFor([&] {
            return contains(svc.stderrText(), "Warning - can't write status file /tmp/loudsvc2.stat: " + owner);
        })) << svc.stderrText();
        // Each request that cannot be met is told again.
        kill(svc.pid(), SIGINT);
        EXPECT_TRUE(waitFor([&] {
            const std::string log = svc.serviceLogText();
            return log.find(line) != log.rfind(line);
        })) << svc.serviceLogText();
        EXPECT_TRUE(svc.stop());
        EXPECT_EQ(readFile(svc.statusFile()), "alice's status\n");
    }
}

// A service running without its log still gives an engine that pauses before its exec (for a debugger) the
// connection and the standard streams: only the descriptors of the connection process go.
TEST(Daemon, PausingEngineStartsWithoutAServiceLog) {
    Service svc("nologsvc");
    plantAsAlice(svc.serviceLog(), "alice's log\n");
    svc.set("*SleepAfterFork", "junk");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const std::string report = demoEngineReport(svc.port());
    EXPECT_TRUE(contains(report, "\nEND\n")) << report;
    EXPECT_TRUE(contains(svc.stderrText(), " sleeping\n")) << svc.stderrText();
    EXPECT_TRUE(svc.stop());
    EXPECT_EQ(readFile(svc.serviceLog()), "alice's log\n");
}

// Refusals are counted in the connection processes; the page, served by yet another one, shows the sum.
TEST(Daemon, StatusPageShowsTheServiceTotals) {
    Service svc("totalsvc");
    svc.set("AuthenticationMethod", "OS-User").set("SSLMode", "disabled");
    ASSERT_TRUE(svc.start()) << svc.stderrText();

    for (int i = 0; i < 3; ++i) {
        kesu::Connection conn("127.0.0.1", svc.port(), 10);
        kesu::LoginBlock block = kesu::buildLoginBlock({kAlice.name, "wrong-password", "testhost", "", 0, 0});
        ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
        kesu::Verdict verdict = conn.readVerdict();
        EXPECT_FALSE(verdict.accepted);
    }
    // Each connection process counts its verdict before sending it, so a client that holds its verdict
    // finds it on the page at once.
    const std::string page = statusPage(svc.port());
    EXPECT_TRUE(contains(page, "<tr><td class=\"th\">Clients Served</td><td class=\"th\">0</td></tr>\n"
                               "<tr><td class=\"th\">Clients Rejected</td><td class=\"th\">3</td></tr>\n"))
        << page;
    EXPECT_TRUE(svc.stop());
}

// A file planted where the service writes in world-writable places is never written through.
TEST(Daemon, PlantedLinksAndForeignFilesAreLeftUntouched) {
    const std::string victim = "/etc/ukesu-victim";
    writeFile(victim, "precious\n", 0644);
    const std::string aliceFile = "/tmp/linksvc.stat";

    Service svc("linksvc");
    ASSERT_EQ(symlink(victim.c_str(), svc.serviceLog().c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), svc.pidFile().c_str()), 0);
    writeFile(aliceFile, "alice's\n", 0644);
    ASSERT_EQ(chown(aliceFile.c_str(), kAlice.uid, kAlice.gid), 0);

    ASSERT_TRUE(svc.start()) << svc.stderrText();
    EXPECT_TRUE(contains(svc.stderrText(), "Can't record process ID - you won't be able to query this service\n"));
    kill(svc.pid(), SIGINT);
    EXPECT_TRUE(contains(statusPage(svc.port()), "HTTP/1.0 200 OK\n"));  // still serving, SIGINT handled
    EXPECT_TRUE(svc.stop());

    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(readFile(aliceFile), "alice's\n");

    // The same for a link at the status file, written at the start.
    Service svc2("linksvc2");
    ASSERT_EQ(symlink(victim.c_str(), svc2.statusFile().c_str()), 0);
    ASSERT_TRUE(svc2.start()) << svc2.stderrText();
    EXPECT_TRUE(svc2.stop());
    EXPECT_EQ(readFile(victim), "precious\n");
}

// Runs `ukesud <service path>` as alice, who may not create another process: every fork fails with EAGAIN.
class NoForkService {
public:
    explicit NoForkService(Service& svc) {
        svc.dir().writeIni(svc.config());
        const std::string out = svc.dir().path() + "/ukesud.stdout", err = svc.dir().path() + "/ukesud.stderr";
        int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string program = bin("ukesud"), path = svc.dir().servicePath();
        m_pid = fork();
        if (m_pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(outFd, 1);
            dup2(errFd, 2);
            rlimit one{1, 1};
            if (setgroups(0, nullptr) != 0 || setgid(kAlice.gid) != 0 || setuid(kAlice.uid) != 0 ||
                setrlimit(RLIMIT_NPROC, &one) != 0)
                _exit(126);
            execl(program.c_str(), program.c_str(), path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(outFd);
        close(errFd);
    }
    ~NoForkService() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // Exit status once it ended within the wait, -1 otherwise.
    int waitExit(Millis timeout = 10s) {
        int status = 0;
        if (!waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout)) return -1;
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

TEST(Daemon, FailedForksNeitherEndTheServiceNorPassForSuccess) {
    {
        SCOPED_TRACE("serving loop");
        Service svc("noforksvc");
        svc.set("SSLMode", "disabled");
        NoForkService daemon(svc);
        ASSERT_TRUE(waitFor([&] { return isListening(svc.port()); })) << readFile(svc.dir().path() + "/ukesud.stderr");
        for (int i = 0; i < 3; ++i) {
            Conn c = connectLoopback(svc.port());
            ASSERT_TRUE(c);
            ASSERT_TRUE(c.send("k"));       // spoken: it is due a process now
            EXPECT_TRUE(c.waitClosed(5s));  // no process could take it: dropped, not left hanging
        }
        EXPECT_TRUE(waitFor([&] {
            return contains(svc.serviceLogText(),
                            "handleClients - select() fork() failed\nselect() - fork() failed: "
                            "Resource temporarily unavailable\n");
        })) << svc.serviceLogText();
        EXPECT_TRUE(isListening(svc.port()));
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.waitExit(), 0);
    }
    {
        SCOPED_TRACE("detaching");
        Service svc("noforksvc2");
        svc.set("SSLMode", "disabled").set("*Daemonize", "true");
        NoForkService daemon(svc);
        EXPECT_EQ(daemon.waitExit(), 1);
        const std::string line = "Error - Can't daemonize: Resource temporarily unavailable\n";
        EXPECT_TRUE(contains(readFile(svc.dir().path() + "/ukesud.stderr"), line))
            << readFile(svc.dir().path() + "/ukesud.stderr");
        EXPECT_TRUE(contains(svc.serviceLogText(), line)) << svc.serviceLogText();
    }
}
