/*
 * Provides what the system tests do to the machine: accounts, files, programs, ports, connections,
 * processes and service directories. A check during static initialisation ends the process before
 * any test unless it runs in a mount namespace of its own. Most helpers rest on a few others:
 * writeFile() and readFile() for the account files, run() for programs, waitFor() for polling and
 * /proc for the state of ports and processes. Failures of set-up steps throw with the errno text,
 * while questions and timeouts are answered by return values.
 */
#include "sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace sbx {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno at the time of the call, so nothing that may change it should run between the
// failure and this.
std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Clamped at 0, because a negative timeout would make poll wait for ever.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// readlink writes no terminator, so its result gives the length. A failure gives "", and text
// beyond 127 bytes is cut off.
std::string linkText(const std::string& path) {
    char buf[128] = {};
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The system tests start daemons, write /etc and /var/run: refuse to run anywhere but inside the sandbox.
[[maybe_unused]] const bool sandboxChecked = [] {
    const char* outside = std::getenv("UKESU_HOST_MNT_NS_ID");
    const std::string own = linkText("/proc/self/ns/mnt");
    // One missing or matching sign is enough to refuse. An unreadable link of process 1 reads as
    // "" and cannot equal own, which was found non-empty before.
    if (!inSandbox() || !outside || own.empty() || own == outside || own == linkText("/proc/1/ns/mnt")) {
        std::fprintf(stderr, "system tests run only inside tests/system/sandbox-run\n");
        // Ends the process at once, without destructors or exit handlers, while static objects are
        // still being set up.
        std::_Exit(2);
    }
    return true;
}();

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Empty fields in the middle are kept, but one after a final separator is not: "a::b:" gives "a",
// "" and "b".
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

// Finds argv[0] in PATH the way a shell would; the name itself when it holds "/" or is not found.
std::string resolveProgram(const std::string& name, const std::string& path) {
    if (name.find('/') != std::string::npos) return name;
    for (const auto& dir : split(path, ':')) {
        // An empty PATH entry means the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

// The present flags are read first so that the others are kept.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// State letter and parent PID from /proc/PID/stat (the command name may hold blanks and parentheses).
bool readStat(pid_t pid, char& state, pid_t& parent) {
    auto text = tryReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return false;
    // Searching from the end finds the bracket that closes the name. For "12 (a) b) S 1" the text
    // after it is " S 1": state S, parent 1.
    auto close = text->rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(text->substr(close + 1));
    return static_cast<bool>(in >> state >> parent);
}

std::vector<pid_t> allPids() {
    std::vector<pid_t> pids;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            long v = std::strtol(e->d_name, &end, 10);
            // The whole name must be a number, which leaves out entries such as "self". The list
            // is a snapshot: a process may be gone by the time its files are read, and readStat
            // then returns false.
            if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
        }
        closedir(d);
    }
    return pids;
}

}  // namespace

// ---- Accounts and paths ----------------------------------------------------------------------------------------

bool inSandbox() { return std::getenv("UKESU_SANDBOX") != nullptr; }

// The name and ID must be new, as neither is looked up first. The user gets a group with the same
// name and number. Extra groups that do not exist are passed over silently. The hash is made
// before anything is written, so a failing openssl leaves the account files as they were.
void addUser(const std::string& name, uid_t uid, const std::string& password,
             const std::vector<std::string>& extraGroups) {
    if (!inSandbox()) throw std::runtime_error("addUser outside the sandbox");
    // The password goes through standard input and so does not appear in the process list.
    auto hash = run({"openssl", "passwd", "-6", "-stdin"}, password + "\n");
    if (!hash.ok() || hash.out.empty()) throw std::runtime_error("openssl passwd failed: " + hash.err);
    // A newline left in the hash would break the shadow entry in two.
    hash.out.erase(hash.out.find_last_not_of('\n') + 1);
    const std::string id = std::to_string(uid);
    const std::string home = "/mnt/sbx/home/" + name;
    // The result is not checked: a home that already exists is accepted, and one that could not be
    // made shows up in the chown.
    mkdir(home.c_str(), 0755);
    if (chown(home.c_str(), uid, uid) != 0) throw sysError("chown " + home);
    appendFile("/etc/passwd", name + ":x:" + id + ":" + id + ":sandbox test user:" + home + ":/bin/bash\n");
    // The password counts as last changed on day 19000 after the start of 1970 and is valid for
    // 99999 days; the empty fields set no inactivity limit and no expiry.
    appendFile("/etc/shadow", name + ":" + hash.out + ":19000:0:99999:7:::\n");
    std::string groups;
    for (const auto& line : lines(readFile("/etc/group"))) {
        auto fields = split(line, ':');
        bool add = !fields.empty() &&
                   std::find(extraGroups.begin(), extraGroups.end(), fields[0]) != extraGroups.end();
        groups += line;
        // "staff:x:50:" becomes "staff:x:50:carol", and "staff:x:50:bob" becomes
        // "staff:x:50:bob,carol". An empty line has no fields, so add is false and back() is not
        // called on it.
        if (add) groups += (line.back() == ':' ? "" : ",") + name;
        groups += "\n";
    }
    groups += name + ":x:" + id + ":\n";
    writeFile("/etc/group", groups, 0644);
}

void removeAccount(const std::string& name) {
    if (!inSandbox()) throw std::runtime_error("removeAccount outside the sandbox");
    // Removes the entries that begin with this name, including its own group. Its place in other
    // groups' member lists and its home directory stay. Files that do not exist are skipped.
    for (const char* file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
        struct stat st {};
        if (stat(file, &st) != 0) continue;
        std::string kept;
        // The name is compared up to the first ":", so removing "bob" keeps "bobby".
        for (const auto& line : lines(readFile(file)))
            if (line.substr(0, line.find(':')) != name) kept += line + "\n";
        // The mode read before is passed on, because writeFile sets the mode on existing files
        // too.
        writeFile(file, kept, st.st_mode & 07777);
    }
}

std::string bin(const std::string& name) {
    // The first of these that is set wins: UKESU_BIN_DIR, UKESUD_BUILD_DIR, then the directory
    // fixed at compile time.
    return envOr("UKESU_BIN_DIR", envOr("UKESUD_BUILD_DIR", UKESUD_BINARY_DIR)) + "/" + name;
}

std::string certDir() { return envOr("UKESUD_CERT_DIR", "/etc/ukesud"); }

std::vector<std::string> toolCalls() {
    // A log that does not exist reads as no calls.
    return lines(tryReadFile(envOr("SANDBOX_TOOL_LOG", "/mnt/sbx/tool-calls.log")).value_or(""));
}

RunResult runOutside(const std::vector<std::string>& cmd, int timeoutSeconds) {
    const char* path = std::getenv("UKESU_HOST_MNT_NS");
    const char* id = std::getenv("UKESU_HOST_MNT_NS_ID");
    // The path must still lead to the namespace whose ID was recorded. Otherwise the command could
    // run in another one, and its answer would say nothing about the host.
    if (!path || !id || linkText(path) != id) throw std::runtime_error("the outside mount namespace is gone");
    // "--" ends nsenter's own options, so those in cmd reach the command.
    std::vector<std::string> argv = {"nsenter", std::string("--mount=") + path, "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return run(argv, "", timeoutSeconds);
}

// Mode 0666 lets tools append to the log whichever user they run as.
void clearToolCalls() { writeFile(envOr("SANDBOX_TOOL_LOG", "/mnt/sbx/tool-calls.log"), "", 0666); }

// ---- Files -----------------------------------------------------------------------------------------------------

std::optional<std::string> tryReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    // Copying an empty file sets an error flag on s, not on in, so it gives "" and not nullopt.
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

std::string readFile(const std::string& path) {
    auto text = tryReadFile(path);
    if (!text) throw sysError("cannot read " + path);
    return *text;
}

void writeFile(const std::string& path, std::string_view text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw sysError("cannot write " + path);
    // open applies the umask and ignores the mode for a file that exists. With a umask of 022,
    // 0666 would become 0644 without this call.
    bool ok = fchmod(fd, mode) == 0;
    // write may take just part of the text, so the loop goes on from what is done. Empty text
    // skips it and leaves an empty file.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // close may change errno, which the exception below still needs.
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (!ok) throw sysError("cannot write " + path);
}

void appendFile(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
    // Flushing here brings a write error to light before the check; in the destructor it would be
    // lost.
    out.flush();
    if (!out) throw sysError("cannot append to " + path);
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link to a missing target counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// A final newline starts no further line, but empty lines between others are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// ---- Waiting ---------------------------------------------------------------------------------------------------

bool waitFor(const std::function<bool()>& pred, Millis timeout, Millis step) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    // A last look after the deadline catches a condition that came true during the final sleep,
    // and gives a timeout of 0 one check.
    return pred();
}

// ---- Running programs ------------------------------------------------------------------------------------------

RunResult run(const std::vector<std::string>& argv, const std::string& stdinText, int timeoutSeconds,
              const std::map<std::string, std::string>& extraEnv, const std::string& cwd,
              const std::string& asUser) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    signal(SIGPIPE, SIG_IGN);  // a child that ignores its input must not end the test

    // Everything the child needs is prepared here: between fork and exec only system calls are safe.
    std::map<std::string, std::string> env;
    // A map lets later values replace inherited ones: first the test's environment, then the
    // account's HOME, USER and LOGNAME, and last extraEnv, which therefore wins.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (!asUser.empty()) {
        passwd pw{}, *found = nullptr;
        std::vector<char> buf(16384);
        // The strings in pw point into buf, so they may be used only while it lives, that is,
        // within this block.
        if (getpwnam_r(asUser.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
            throw std::runtime_error("run: no such user " + asUser);
        uid = pw.pw_uid;
        gid = pw.pw_gid;
        int n = 64;
        groups.resize(n);
        // With more than 64 groups the call returns -1 and puts the number needed into n, so the
        // second call has room for them.
        if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
            groups.resize(n);
            getgrouplist(pw.pw_name, gid, groups.data(), &n);
        }
        groups.resize(n);
        env["HOME"] = pw.pw_dir;
        env["USER"] = env["LOGNAME"] = asUser;
    }
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // Pointers are taken only once envStrings is complete; adding a string later could move the
    // others and leave the pointers dangling.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);
    // The child's PATH decides, including one from extraEnv. The search itself happens before the
    // fork, with the rights and the current directory of the test.
    const std::string program = resolveProgram(argv[0], env.count("PATH") ? env["PATH"] : "/usr/bin:/bin");

    int in[2], out[2], err[2];
    // Close-on-exec removes the child's spare copies of the pipe ends. If it kept the write end of
    // its own input, it would never see that input end. dup2 leaves the flag off on descriptors 0
    // to 2.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw sysError("run: pipe");

    pid_t pid = fork();
    if (pid < 0) throw sysError("run: fork");
    if (pid == 0) {
        // A group of its own lets a timeout kill the program with its descendants but not the
        // test.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored signals survive exec, and this process ignores SIGPIPE
        // itself, so both are put back to their defaults.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGALRM}) signal(s, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The directory is entered with the test's rights, before the user changes. Exit code 126
        // stands for a failed preparation, 127 for a failed exec.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // The order matters: once setuid has given up root, the groups could no longer be changed.
        if (!asUser.empty() &&
            (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        execve(program.c_str(), args.data(), envp.data());
        const char msg[] = "run: exec failed\n";
        [[maybe_unused]] auto ignored = write(2, msg, sizeof msg - 1);
        // _exit leaves alone the buffered output and exit handlers copied from the test.
        _exit(127);
    }
    // Set on both sides, so the group exists whichever process runs first. The child's pipe ends
    // are then closed here, because reading the outputs would not reach an end while this process
    // held their write ends.
    setpgid(pid, pid);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // A child that does not read its input must not block the loop, which also has to collect
    // output and watch the deadline.
    setNonBlocking(in[1]);

    RunResult result;
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    int fds[3] = {in[1], out[0], err[0]};
    // Without input the pipe is closed at once, so the child reads an end of file. poll skips the
    // -1 that marks a closed entry.
    if (stdinText.empty()) {
        ::close(fds[0]);
        fds[0] = -1;
    }
    size_t written = 0;
    bool reaped = false;
    int status = 0;
    Clock::time_point quietSince{};  // once the child is gone: give stray holders of the pipes a short grace
    while (fds[1] >= 0 || fds[2] >= 0 || !reaped) {
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            quietSince = Clock::now();
        }
        if (reaped && (fds[1] < 0 && fds[2] < 0)) break;
        // A background process may hold the pipes open after the child has gone. Reading then goes
        // on until 500 ms pass without output, or until the deadline.
        if (reaped && (Clock::now() - quietSince > 500ms || Clock::now() >= deadline)) break;
        if (!reaped && Clock::now() >= deadline) {
            result.timedOut = true;
            // The negative number addresses the whole group; the second kill covers a child whose
            // group was not set up. SIGKILL cannot be caught, so the blocking waitpid returns
            // soon. The next round leaves the loop because the deadline is over.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            reaped = true;
            quietSince = Clock::now();
            continue;
        }
        pollfd p[3];
        for (int i = 0; i < 3; ++i) p[i] = {fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
        // At most 50 ms, so that the end of the child, which poll does not report, is noticed by
        // waitpid. The added 1 keeps a remainder under a millisecond from turning into a busy
        // loop.
        int n = poll(p, 3, std::min(50, reaped ? 50 : remainingMs(deadline) + 1));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[0] >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(fds[0], stdinText.data() + written, stdinText.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // A full pipe is tried again later. Other errors, such as a child that has closed its
            // input, just end the feeding and are not reported.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdinText.size()) {
                ::close(fds[0]);
                fds[0] = -1;
            }
        }
        for (int i = 1; i < 3; ++i) {
            // After a hang-up there may still be data in the pipe, so it is read until read
            // returns 0.
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t r = read(fds[i], buf, sizeof buf);
            if (r > 0) {
                (i == 1 ? result.out : result.err).append(buf, static_cast<size_t>(r));
                // Fresh output starts the 500 ms of grace again.
                quietSince = Clock::now();
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// ---- Network ---------------------------------------------------------------------------------------------------

namespace {

// True when nothing holds the port on any IPv4 or IPv6 address (bound without SO_REUSEADDR, then let go).
bool portUnused(int port) {
    for (int family : {AF_INET, AF_INET6}) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;  // a host without IPv6
        // All zeros is the wildcard address, so a holder on any single address of this family
        // makes the bind fail.
        sockaddr_storage any{};
        socklen_t length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&any);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof *in;
        } else {
            int v6only = 1;
            // Keeps this check to IPv6; a dual-stack socket would claim the IPv4 port too.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof *in6;
        }
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&any), length) == 0;
        ::close(fd);
        if (!bound) return false;
    }
    return true;
}

}  // namespace

// Below the kernel's range of ports for outgoing connections: a port from that range, free a moment ago, may be
// taken by any client's connection (HAProxy's, a test's) before the service under test binds it.
int freePort() {
    // 32768 stands in when the range cannot be read.
    int lowest = 32768;
    if (auto range = tryReadFile("/proc/sys/net/ipv4/ip_local_port_range")) {
        std::istringstream in(*range);
        in >> lowest;
    }
    // The seed mixes process ID and time so that tests running side by side try different ports.
    // Being static, the sequence goes on from call to call.
    static std::mt19937 pick(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    // Used only if at least 1025 ports lie below the range. With 32768 as its start, candidates
    // run from 10000 to 32767.
    if (lowest > 11024) {
        std::uniform_int_distribution<int> port(10000, lowest - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int candidate = port(pick);
            if (portUnused(candidate)) return candidate;
        }
    }
    // Reached when there is too little room below the range or 200 attempts failed. Port 0 makes
    // the kernel choose one. It is released again before the return, so the caller should bind it
    // soon.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sysError("freePort: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw sysError("freePort: bind");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool isListening(int port) {
    char want[8];
    // The kernel's tables show ports as four upper-case hex digits: 8080 becomes "1F90".
    std::snprintf(want, sizeof want, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = tryReadFile(table);
        if (!text) continue;
        for (const auto& line : lines(*text)) {
            std::istringstream in(line);
            std::string slot, local, remote, state;
            if (!(in >> slot >> local >> remote >> state)) continue;
            auto colon = local.rfind(':');
            // 0A is the state code for listening. The heading line drops out because its second
            // word has no colon.
            if (colon != std::string::npos && local.substr(colon + 1) == want && state == "0A") return true;
        }
    }
    return false;
}

// The source is left with -1, so only one object closes the descriptor.
Conn::Conn(Conn&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
    // Without this check, assigning an object to itself would close its own connection.
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Conn::~Conn() { close(); }

// May be called repeatedly; the -1 also makes the transfer loops below end at once.
void Conn::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// The timeout covers the whole transfer, not each piece. Empty data succeeds even without a
// connection.
bool Conn::send(std::string_view data, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    size_t done = 0;
    while (m_fd >= 0 && done < data.size()) {
        pollfd p{m_fd, POLLOUT, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE.
        // MSG_DONTWAIT takes what fits at the moment, so the wait stays in poll, where the
        // deadline applies.
        ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return done == data.size();
}

// Returns less than n when the time runs out or the peer closes, so callers must compare the
// length or the text.
std::string Conn::recvExactly(size_t n, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    std::string got;
    while (m_fd >= 0 && got.size() < n) {
        pollfd p{m_fd, POLLIN, 0};
        int ready = poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[65536];
        // Asks for no more than is missing; further bytes stay in the socket for the next call.
        ssize_t r = ::recv(m_fd, buf, std::min(sizeof buf, n - got.size()), MSG_DONTWAIT);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return got;
}

// The end of the stream and the timeout look alike here; waitClosed tells them apart afterwards.
std::string Conn::recvAll(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    std::string got;
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        int ready = poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[65536];
        ssize_t r = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return got;
}

// Data that still arrives is thrown away. A reset counts as closed, and so does an empty Conn;
// false means that the time ran out or poll failed.
bool Conn::waitClosed(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        int ready = poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[4096];
        ssize_t r = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return true;
}

void Conn::shutdownWrite() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_WR);
}

Conn connectLoopback(int port, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    do {
        // Each attempt takes a new socket, since one whose connect failed is not to be used again.
        // The retries bridge the time until a service listens, and even a timeout of 0 gets one
        // attempt.
        Conn c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!c) throw sysError("connectLoopback: socket");
        int r = connect(c.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{c.fd(), POLLOUT, 0};
            // Starts as a timeout, so a poll that sees nothing counts as a failure. Otherwise
            // SO_ERROR supplies the real result of the connect.
            int err = ETIMEDOUT;
            socklen_t len = sizeof err;
            if (poll(&p, 1, remainingMs(deadline)) == 1) getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
        }
        if (r == 0) {
            // Callers get an ordinary blocking socket; non-blocking mode was needed just to keep
            // connect within the deadline.
            fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
            return c;
        }
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return Conn();
}

// The source must be an IPv4 literal such as 127.0.0.2. Its port stays 0, so the kernel picks one.
// There is no retry: a failure gives an empty Conn.
Conn connectFrom(const std::string& source, int port) {
    Conn conn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return Conn();
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(conn.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(conn.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return Conn();
    return conn;
}

bool raiseDescriptorLimit(unsigned long wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = wanted;
    // Raising the hard limit needs privilege; without it setrlimit fails and the result is false.
    // A limit that is already high enough is left alone.
    if (limit.rlim_max < wanted) limit.rlim_max = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// ---- Processes -------------------------------------------------------------------------------------------------

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    for (pid_t pid : allPids()) {
        char state;
        pid_t ppid;
        // The state is not looked at, so zombies that have not been reaped are listed too.
        if (readStat(pid, state, ppid) && ppid == parent) out.push_back(pid);
    }
    return out;
}

std::string cmdline(pid_t pid) {
    // Arguments are separated by zero bytes: "sleep", 0, "5678", 0 becomes "sleep 5678". A process
    // that is gone gives "".
    std::string text = tryReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

std::vector<pid_t> processesMatching(const std::string& text) {
    std::vector<pid_t> out;
    for (pid_t pid : allPids()) {
        // The test's own command line might contain the text and is left out.
        if (pid == getpid()) continue;
        char state;
        pid_t ppid;
        if (readStat(pid, state, ppid) && state != 'Z' && cmdline(pid).find(text) != std::string::npos)
            out.push_back(pid);
    }
    return out;
}

bool alive(pid_t pid) {
    char state;
    pid_t ppid;
    return pid > 0 && readStat(pid, state, ppid) && state != 'Z' && state != 'X';
}

// ---- Service directories ---------------------------------------------------------------------------------------

namespace {
// Lines come out in key order, and nothing is escaped: a newline in a value starts a new line.
std::string keyValueLines(const std::map<std::string, std::string>& values) {
    std::string text;
    for (const auto& [k, v] : values) text += k + "=" + v + "\n";
    return text;
}
}  // namespace

ServiceDir::ServiceDir(std::string name, const std::string& subdirectory) : m_name(std::move(name)) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char templ[] = "/tmp/sbx-svc-XXXXXX";
    if (!mkdtemp(templ)) throw sysError("ServiceDir: mkdtemp");
    m_path = templ;
    // mkdtemp gives access to the owner only; 0755 lets a service running as another user enter.
    if (chmod(m_path.c_str(), 0755) != 0) throw sysError("ServiceDir: chmod " + m_path);
    // Each "/" in it starts a further level.
    for (size_t at = 0; at < subdirectory.size();) {
        const size_t slash = subdirectory.find('/', at);
        const size_t end = slash == std::string::npos ? subdirectory.size() : slash;
        // Empty parts are skipped, so "a//b" makes "a" and then "a/b". m_path grows with each
        // level and ends at the deepest.
        if (end > at) {
            m_path.append(1, '/').append(subdirectory, at, end - at);
            if (mkdir(m_path.c_str(), 0755) != 0) throw sysError("ServiceDir: mkdir " + m_path);
        }
        at = end + 1;
    }
}

// Replaces the whole file with sorted lines. writeIniText and writeEnvText write their text
// unchanged, for content where order, repeated keys or form matter.
void ServiceDir::writeIni(const std::map<std::string, std::string>& values) const {
    writeFile(iniPath(), keyValueLines(values));
}
void ServiceDir::writeIniText(std::string_view text) const { writeFile(iniPath(), text); }
void ServiceDir::writeEnv(const std::map<std::string, std::string>& values) const {
    writeFile(envPath(), keyValueLines(values));
}
void ServiceDir::writeEnvText(std::string_view text) const { writeFile(envPath(), text); }

}  // namespace sbx
