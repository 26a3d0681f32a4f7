// Support for system tests: they run as root inside tests/system/sandbox-run, which provides the accounts,
// directories and program copies named here. Every wait is bounded; only processes started here are signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sbx {

// Whether `text` holds `part`, and how many times (each match after the one before).
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
inline size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// ---- Accounts made by sandbox-run ----------------------------------------------------------------------------
struct TestUser {
    const char* name;
    uid_t uid;
    gid_t gid;
    const char* password;
};
inline constexpr TestUser kKesu{"kesu", 2000, 2000, "kesu-secret"};
inline constexpr TestUser kAlice{"alice", 2001, 2001, "alice-secret"};
inline constexpr TestUser kBob{"bob", 2002, 2002, "bob-secret"};
inline constexpr const char* kStaffGroup = "kesustaff";  // members alice, bob
inline constexpr gid_t kStaffGid = 2100;
inline constexpr const char* kAuditGroup = "kesuaudit";  // member alice
inline constexpr gid_t kAuditGid = 2101;

// True inside sandbox-run (UKESU_SANDBOX set).
bool inSandbox();
// Appends a user (and its own group uid==gid) to the sandbox's passwd, shadow and group; extra groups listed by name.
void addUser(const std::string& name, uid_t uid, const std::string& password,
             const std::vector<std::string>& extraGroups = {});
// Removes every entry named `name` from the sandbox's passwd, shadow, group and gshadow (an account, a group or
// both), as an administrator deleting it while a service runs would.
void removeAccount(const std::string& name);

// ---- Paths -----------------------------------------------------------------------------------------------------
// Path of a built program's copy in the sandbox (UKESU_BIN_DIR, else the build dir), e.g. bin("ukesud").
std::string bin(const std::string& name);
// Directory holding the default TLS pair (UKESUD_CERT_DIR, default /etc/ukesud).
std::string certDir();
// Lines recorded by the stand-in init tools, each "<tool path> <args...>".
std::vector<std::string> toolCalls();
// Empties the stand-in tools' record.
void clearToolCalls();

// ---- Files -----------------------------------------------------------------------------------------------------
// Whole content of a file; throws std::runtime_error naming the path when it cannot be read.
std::string readFile(const std::string& path);
// Content of a file, or nothing when it cannot be read.
std::optional<std::string> tryReadFile(const std::string& path);
// Creates or truncates a file with exactly this content and mode (umask ignored); throws on failure.
void writeFile(const std::string& path, std::string_view text, mode_t mode = 0644);
// Appends text to a file (created 0644 when missing); throws on failure.
void appendFile(const std::string& path, std::string_view text);
// True when the path exists (symlinks not followed).
bool exists(const std::string& path);
// Lines of a text, without their line ends.
std::vector<std::string> lines(std::string_view text);

// ---- Waiting ---------------------------------------------------------------------------------------------------
// Polls pred every `step` until it holds (true) or `timeout` passes (false, after a last try).
bool waitFor(const std::function<bool()>& pred, Millis timeout = 10s, Millis step = 20ms);

// ---- Running programs ------------------------------------------------------------------------------------------
struct RunResult {
    int exitCode = -1;      // exit status, or -1 when ended by a signal
    int signal = 0;         // the ending signal, or 0
    bool timedOut = false;  // the hard time-out struck and the child's process group was killed
    std::string out;        // standard output
    std::string err;        // standard error
    bool ok() const { return exitCode == 0; }
};
// Runs argv (argv[0] searched in PATH when it has no "/") with stdinText on standard input, the current environment
// plus extraEnv, in cwd (empty: the current one), as asUser (empty: root; HOME, USER, LOGNAME set for that user).
// The child leads its own process group, which is killed with SIGKILL after timeoutSeconds.
RunResult run(const std::vector<std::string>& argv, const std::string& stdinText = "", int timeoutSeconds = 30,
              const std::map<std::string, std::string>& extraEnv = {}, const std::string& cwd = "",
              const std::string& asUser = "");

// Runs a read-only command (test, cat, grep...) in the mount namespace outside the sandbox, to prove what did not
// leak. Never use it to change anything.
RunResult runOutside(const std::vector<std::string>& cmd, int timeoutSeconds = 10);

// ---- Network ---------------------------------------------------------------------------------------------------
// A TCP port free on every address a moment ago, below the range the kernel hands to outgoing connections.
int freePort();

// The local port of a connected socket (either family): the client's own port, as a service logs it.
int localPort(int fd);
// True when something listens on the TCP port (read from /proc/net/tcp{,6}; makes no connection).
bool isListening(int port);

// An owned, connected TCP socket with bounded I/O.
class Conn {
public:
    Conn() = default;
    explicit Conn(int fd) : m_fd(fd) {}
    Conn(Conn&& other) noexcept;
    Conn& operator=(Conn&& other) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    int fd() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void close();
    // Sends all bytes (no SIGPIPE); false when the peer is gone or the time-out passes.
    bool send(std::string_view data, Millis timeout = 5s);
    // Receives exactly n bytes; returns fewer when the peer closes or the time-out passes.
    std::string recvExactly(size_t n, Millis timeout = 5s);
    // Receives until the peer closes or the time-out passes.
    std::string recvAll(Millis timeout = 5s);
    // True when the peer closed (EOF or reset) within the time-out; data still arriving is read and dropped.
    bool waitClosed(Millis timeout = 5s);
    // Half-closes the sending side.
    void shutdownWrite();

private:
    int m_fd = -1;
};
// Connects to 127.0.0.1:port, retrying refusals until the time-out; an empty Conn on failure.
Conn connectLoopback(int port, Millis timeout = 5s);
// A plain IPv4 connection to 127.0.0.1:port from the loopback address `source` (127.0.0.2, ...), so one test can
// play several clients; an empty Conn on failure.
Conn connectFrom(const std::string& source, int port);
// Raises this process's soft (and if need be hard) limit on open descriptors to at least `wanted`.
bool raiseDescriptorLimit(unsigned long wanted);

// ---- Processes -------------------------------------------------------------------------------------------------
// PIDs whose parent is `parent` (from /proc).
std::vector<pid_t> childrenOf(pid_t parent);
// PIDs whose command line (arguments joined by blanks) contains `text`; zombies excluded.
std::vector<pid_t> processesMatching(const std::string& text);
// Command line of a process, arguments joined by blanks (empty when gone).
std::string cmdline(pid_t pid);
// True while the process exists and is not a zombie.
bool alive(pid_t pid);

// An outside program (a syslog daemon, a proxy...) run in the background as our child, with standard input from
// /dev/null and standard output and error appended to one file. Stopped by its PID only: SIGTERM, a bounded wait,
// then SIGKILL; the destructor stops it too.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Starts argv (argv[0] searched in PATH when it has no "/"); throws when it is still running or fork fails.
    void start(const std::vector<std::string>& argv, const std::string& outputPath);
    // True when it ended within the wait (or was not running).
    bool stop(Millis timeout = 10s);
    bool running();
    pid_t pid() const { return m_pid; }
    // What it has written so far.
    std::string output() const { return tryReadFile(m_outputPath).value_or(""); }

private:
    pid_t m_pid = -1;
    bool m_reaped = true;
    std::string m_outputPath;
};

// ---- Services --------------------------------------------------------------------------------------------------
// A fresh service directory /tmp/sbx-svc-XXXXXX (mode 0755) for the service `name`, or the directory
// `subdirectory` made in it (relative; any names directories may have, "/" between levels).
class ServiceDir {
public:
    explicit ServiceDir(std::string name = "sbxsvc", const std::string& subdirectory = "");
    const std::string& path() const { return m_path; }
    const std::string& name() const { return m_name; }
    // The service path as given to ukesud: <dir>/<name>.
    std::string servicePath() const { return m_path + "/" + m_name; }
    std::string iniPath() const { return servicePath() + ".ini"; }
    std::string envPath() const { return servicePath() + ".env"; }
    // Writes NAME.ini as "key=value" lines, or raw text.
    void writeIni(const std::map<std::string, std::string>& values) const;
    void writeIniText(std::string_view text) const;
    // Writes NAME.env as "key=value" lines, or raw text.
    void writeEnv(const std::map<std::string, std::string>& values) const;
    void writeEnvText(std::string_view text) const;

private:
    std::string m_name;
    std::string m_path;
};

// A ukesud service. Configuration defaults for tests: SockPort from freePort(), *Daemonize=false,
// KesuExecutable = the demo engine, AuthenticationMethod=Kesu-User, ImpersonateUser=ServiceOwner.
class Service {
public:
    explicit Service(std::string name = "sbxsvc");
    ~Service();  // stops a running service
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    ServiceDir& dir() { return m_dir; }
    const std::string& name() const { return m_dir.name(); }
    // The values written to NAME.ini at start(); change or erase entries before starting.
    std::map<std::string, std::string>& config() { return m_config; }
    Service& set(const std::string& key, const std::string& value);
    // Raw NAME.ini text used instead of config() when set.
    void setIniText(std::string text) { m_iniText = std::move(text); }
    int port() const;

    // Writes NAME.ini and starts `ukesud <dir>/<name>` with stdout and stderr captured to files.
    // Foreground (*Daemonize=false): ukesud is our child. Detached: *Daemonize=true, the starter's exit is awaited
    // and the daemon's PID taken from the PID file. Returns true once the port listens (bounded by timeout).
    bool start(bool detached = false, Millis timeout = 10s, const std::map<std::string, std::string>& extraEnv = {});
    // SIGTERM, bounded wait, then SIGKILL of that PID only. True when it ended within the wait.
    bool stop(Millis timeout = 10s);
    // Waits (bounded) for a foreground service to end by itself; true when it did.
    bool waitExit(Millis timeout = 10s);

    pid_t pid() const { return m_pid; }
    bool running();
    // Exit status of a foreground service that ended (-1 when unknown or signalled), and its ending signal.
    int exitCode() const { return m_exitCode; }
    int exitSignal() const { return m_exitSignal; }
    // Standard output and error captured so far (for detached: of the starter and the daemon).
    std::string stdoutText() const;
    std::string stderrText() const;
    // /tmp/NAME.log, /tmp/NAME.stat, /var/run/NAME.pid.
    std::string serviceLog() const { return "/tmp/" + name() + ".log"; }
    std::string statusFile() const { return "/tmp/" + name() + ".stat"; }
    std::string pidFile() const { return "/var/run/" + name() + ".pid"; }
    std::string serviceLogText() const { return tryReadFile(serviceLog()).value_or(""); }

private:
    void reap(bool block);
    bool m_reaped = false;

    ServiceDir m_dir;
    std::map<std::string, std::string> m_config;
    std::optional<std::string> m_iniText;
    pid_t m_pid = -1;
    bool m_ourChild = false;
    int m_exitCode = -1;
    int m_exitSignal = 0;
};

// Logs in as kesu on host:port (a Kesu-User service starting the demo engine) and returns the engine's
// report up to its END line; "refused: TEXT" or "login failed: WHY" when there is none.
std::string demoEngineReport(int port, const std::string& host = "127.0.0.1");

}  // namespace sbx
