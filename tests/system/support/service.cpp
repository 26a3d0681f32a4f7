/*
 * Runs one ukesud service per object: start() writes the ini file, builds the environment, forks
 * and executes the program, then polls until the port listens. Everything afterwards turns on
 * three shared fields, m_pid, m_ourChild and m_reaped. A foreground service is our child and is
 * tracked through waitpid(), while a detached one is followed by the PID read from its PID file.
 * running() is the common check under waitExit(), stop() and the destructor. demoEngineReport() is
 * separate and acts as a client of such a service.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kesu_client.h"
#include "sandbox.h"

extern char** environ;

namespace sbx {
namespace {

// Skips leading blanks and keeps the run of digits: " 123\n" gives i=1, j=4 and "123". Blank text,
// or text starting with another character, gives "", which callers must test before std::stoi.
std::string strippedPid(const std::string& text) {
    size_t i = text.find_first_not_of(" \t\n");
    size_t j = i == std::string::npos ? i : text.find_first_not_of("0123456789", i);
    return i == std::string::npos ? "" : text.substr(i, j == std::string::npos ? j : j - i);
}

}  // namespace

Service::Service(std::string name) : m_dir(std::move(name)) {
    m_config = {
        {"SockPort", std::to_string(freePort())},
        {"*Daemonize", "false"},
        {"KesuExecutable", bin("ukesu-demo-engine")},
        {"AuthenticationMethod", "Kesu-User"},
        {"ImpersonateUser", "ServiceOwner"},
    };
}

// Can block for up to about 15 seconds: the 10 s default wait of stop(), then 5 s after SIGKILL.
Service::~Service() {
    if (m_pid > 0 && running()) stop();
}

Service& Service::set(const std::string& key, const std::string& value) {
    m_config[key] = value;
    return *this;
}

// Reads m_config even when raw ini text is set, so that text must name the same port or start()
// waits on the wrong one.
int Service::port() const {
    auto it = m_config.find("SockPort");
    return it == m_config.end() ? 8060 : std::stoi(it->second);
}

std::string Service::stdoutText() const { return tryReadFile(m_dir.path() + "/ukesud.stdout").value_or(""); }
std::string Service::stderrText() const { return tryReadFile(m_dir.path() + "/ukesud.stderr").value_or(""); }

// With WNOHANG, waitpid() returns 0 while the child still runs, so nothing is recorded. Once
// reaped, the guard prevents another wait on a PID the kernel may have given away. A child ended
// by SIGKILL leaves exit code -1 and signal 9.
void Service::reap(bool block) {
    if (!m_ourChild || m_reaped || m_pid <= 0) return;
    int status = 0;
    pid_t r;
    do r = waitpid(m_pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != m_pid) return;
    m_reaped = true;
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_exitSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool Service::running() {
    if (m_pid <= 0) return false;
    if (m_ourChild) {
        reap(false);
        return !m_reaped;
    }
    // A detached daemon is not our child, so waitpid() cannot report on it.
    return alive(m_pid);
}

bool Service::start(bool detached, Millis timeout, const std::map<std::string, std::string>& extraEnv) {
    if (m_pid > 0 && running()) throw std::logic_error("Service::start: already running");
    if (detached && m_config["*Daemonize"] == "false") m_config["*Daemonize"] = "true";
    if (m_iniText) m_dir.writeIniText(*m_iniText);
    else m_dir.writeIni(m_config);

    const std::string program = bin("ukesud");
    const std::string path = m_dir.servicePath();
    // Keyed by name, so an extraEnv entry replaces the inherited one instead of adding a
    // duplicate.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // Pointers are taken only once envStrings is complete, as its growth could move the strings.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = program, arg1 = path;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

    const std::string outPath = m_dir.path() + "/ukesud.stdout", errPath = m_dir.path() + "/ukesud.stderr";
    // dup2() copies do not inherit O_CLOEXEC, so the program keeps only descriptors 0 to 2 of
    // these.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || null < 0) throw std::runtime_error("Service::start: cannot open capture files");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("Service::start: fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Blocked and ignored signals survive execve(), so both are reset; otherwise SIGTERM from
        // stop() might never arrive.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGALRM}) signal(s, SIG_DFL);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(program.c_str(), argv, envp.data());
        // _exit() avoids running the parent's exit handlers and flushing its copied stdio buffers.
        _exit(127);
    }
    close(out);
    close(err);
    close(null);
    m_pid = pid;
    m_ourChild = true;
    m_reaped = false;
    m_exitCode = -1;
    m_exitSignal = 0;

    if (detached) {
        // The starter prints its line and leaves; the daemon's PID is in the PID file it holds.
        if (!waitFor([&] { reap(false); return m_reaped; }, timeout)) return false;
        if (m_exitCode != 0) return false;
        pid_t daemon = -1;
        waitFor([&] {
            std::string text = strippedPid(tryReadFile(pidFile()).value_or(""));
            if (!text.empty()) daemon = std::stoi(text);
            return daemon > 0;
        }, timeout);
        if (daemon <= 0) return false;
        // From here reap() does nothing, and exitCode() keeps the starter's 0.
        m_pid = daemon;
        m_ourChild = false;
    }
    int port = this->port();
    // An early death ends the wait at once; the second running() turns that case into false.
    return waitFor([&] { return isListening(port) || !running(); }, timeout) && running();
}

bool Service::waitExit(Millis timeout) {
    return waitFor([&] { return !running(); }, timeout);
}

// After SIGKILL the result is false even though the process is gone, since it did not end by
// itself in time.
bool Service::stop(Millis timeout) {
    if (m_pid <= 0 || !running()) return true;
    kill(m_pid, SIGTERM);
    if (waitExit(timeout)) return true;
    kill(m_pid, SIGKILL);
    waitExit(5s);
    return false;
}

std::string demoEngineReport(int port, const std::string& host) try {
    kesu::Connection conn(host, port, 10);
    const kesu::LoginBlock block = kesu::buildLoginBlock({"kesu", "kesu-secret", "testhost", "", 0, 0});
    if (!conn.sendAll(block.data(), block.size())) return "login failed: no login block sent";
    const kesu::Verdict verdict = conn.readVerdict();
    if (!verdict.accepted) return "refused: " + verdict.text;
    std::string text;
    char buf[4096];
    // Searches the whole text each time, so an END line split across two reads is still found. If
    // reading stops first, the partial text is returned.
    while (text.find("\nEND\n") == std::string::npos) {
        const int n = conn.readSome(buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
} catch (const kesu::ClientError& e) {
    return std::string("login failed: ") + e.what();
}

}  // namespace sbx
