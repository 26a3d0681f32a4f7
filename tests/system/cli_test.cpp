// The command line of ukesud: usage text, dispatch of lone words, the status query with every outcome and bad PID
// files, the process title of a running service, and the installer's choice of host kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

using namespace sbx;
namespace fs = std::filesystem;

namespace {

std::string usageText(const std::string& program, const std::string& compileDate) {
    const std::string p = program;
    return "Usage:\n" + p + " serviceName\n" + p +
           " -install -name=name -displayName=name -port=port -engine=path -AM=method\n" + p +
           " -remove  -name=serviceName\n" + p + " -status serviceName\n" + p + " -start [serviceName]\n" + p +
           " -stop [serviceName]\n" + p + " -check serviceName\n" + p + " -reload serviceName\n" + p + " --version\n"
           "\n"
           "To create a log monitor process, include -serviceType=logmonitor on the command-line\n"
           "\n"
           "The optional -AM argument determines the authentication method\n"
           "\n"
           "  Acceptable values are 'OS-User', 'Kesu-User', 'HT-User(filename)', and 'PAM(service)'\n"
           "\n"
           "  With 'Kesu-User' authentication, passwords are validated against\n"
           "  the Kesu user file\n"
           "\n"
           "  With 'OS-User' authentication, passwords are validated by the O/S\n"
           "\n"
           "  With 'HT-User(filename)' authentication, passwords are validated against\n"
           "  the named file (which you can maintain with Apache's htpasswd utility)\n"
           "\n"
           "  With 'PAM' authentication, passwords are validated by the host's PAM\n"
           "  stack /etc/pam.d/ukesud ('PAM(service)' uses /etc/pam.d/service instead),\n"
           "  so directory accounts and the host's account policy apply\n"
           "\n"
           "  If you choose 'Kesu-User' authentication, you do not need a separate OS user\n"
           "  account for each Kesu user\n"
           "\n"
           "Note that you can include a space-separated list of environment\n"
           "variables at the end of the command line when you install a new\n"
           "service.  Those environment variables will be given to the Kesu\n"
           "engines spawned by this service\n"
           "\n"
           "The -displayName is optional - if you don't supply a display name\n"
           "we will append the port number to the end of the service name and\n"
           "use that as the display name. (The display name appears in the\n"
           "Services control panel)\n"
           "\n"
           "Examples:\n"
           "\n" +
           p + " -install -name=Kesu8090 -displayName=\"Kesu-Production(8090)\"\n" +
           "     -port=8090 -engine=/usr/local/kesu/kesu\n"
           "     KESUPATH=c:\\kesu\\data KESU_KEYMAP=Windows\n"
           "\n" +
           p + "  -remove  -name=Kesu8090\n" +
           "\n"
           "Compile Date " + compileDate + "\n" +
           "If that went by too fast, try " + p + " | more\n";
}

// The build date of a "Compile Date" line when it has the form "Nov  2 2012", else nothing.
std::string compileDate(const std::string& usage) {
    const std::string tag = "\nCompile Date ";
    const size_t at = usage.find(tag);
    if (at == std::string::npos) return {};
    const std::string date = usage.substr(at + tag.size(), usage.find('\n', at + 1) - at - tag.size());
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(date[i])) != 0; };
    const bool ok = date.size() == 11 && months.find(date.substr(0, 3)) % 3 == 0 &&
                    months.find(date.substr(0, 3)) != std::string::npos && date[3] == ' ' &&
                    (date[4] == ' ' ? date[5] != '0' : date[4] >= '1' && date[4] <= '3') && digit(5) &&
                    date[6] == ' ' && digit(7) && digit(8) && digit(9) && digit(10);
    return ok ? date : std::string();
}

RunResult ukesud(const std::vector<std::string>& args, const std::string& asUser = "") {
    std::vector<std::string> argv = {bin("ukesud")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, "", 30, {}, "", asUser);
}

const std::string kNotRunning = "not running\n";
const std::string kKarma =
    "sorry, you don't have enough karma to ping this service\ngo do something nice for someone and then try again\n";

std::string crashedLine(const std::string& pidFile) {
    return "crashed and burned, I'll try to remove the pid file (" + pidFile + ")\n";
}

// A process ID that named a process a moment ago and names none now.
pid_t deadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

// The first string of /proc/PID/cmdline: what ps shows as the title.
std::string title(pid_t pid) {
    std::string text = tryReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    return text.substr(0, text.find('\0'));
}

// arg_start and env_end of a process (fields 48 and 51 of /proc/PID/stat).
std::pair<unsigned long, unsigned long> argumentArea(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return {std::stoul(fields.at(48 - 3)), std::stoul(fields.at(51 - 3))};
}

std::string readMemory(pid_t pid, unsigned long from, size_t len) {
    std::string bytes(len, '\0');
    int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t r = fd < 0 ? -1 : pread(fd, bytes.data(), len, static_cast<off_t>(from));
    if (fd >= 0) close(fd);
    bytes.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return bytes;
}

}  // namespace

TEST(Cli, UsageText) {
    const std::string program = bin("ukesud");
    const std::vector<std::vector<std::string>> helpLines = {
        {},
        {"-help"},
        {"-H"},
        {"--Help"},
        {"-?"},
        {"/?"},
        {"-h"},
        {"-status", "svc", "-HELP"},
    };
    for (const auto& args : helpLines) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        RunResult r = ukesud(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");  // nothing else done: no installer was built
        const std::string date = compileDate(r.out);
        ASSERT_NE(date, "") << r.out;
        EXPECT_EQ(r.out, usageText(program, date));
        EXPECT_EQ(lines(r.out).size(), 52u);
    }
}

// Only the help words show the usage; a mistaken command line says what is wrong and ends with status 2.
TEST(Cli, MistakenCommandLinesAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-status"}, "Error - -status needs a service name; run ukesud -help for the usage\n"},
        {{"-START"}, "Error - -START needs a service name; run ukesud -help for the usage\n"},
        {{"-check"}, "Error - -check needs a service name; run ukesud -help for the usage\n"},
        {{"--versoin"}, "Error - unknown action '--versoin'; run ukesud -help for the usage\n"},
        {{"-status", "one", "two"}, "Error - -status takes one service name; run ukesud -help for the usage\n"},
        {{"-bogus", "svc", "x"}, "Error - unknown action '-bogus'; run ukesud -help for the usage\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = ukesud(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // An option that names a property is a setting, not a help request (here of a service that is not installed).
    RunResult r = ukesud({"-modify", "-name=nosuch", "-HandshakeTimeout=10"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const std::string nowhere = "Error - no service nosuch is installed, and the current directory holds no nosuch.ini\n";
    EXPECT_EQ(r.err, nowhere);
    // A lone word that is not an option is a service path.
    r = ukesud({"nosuch"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, nowhere);
    r = ukesud({"-pause", "svc"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
}

// The version the build gives the program is the one of the package, its changelog and its manual pages.
TEST(Cli, OneVersionEverywhere) {
    const std::string cmake = readFile(std::string(UKESUD_SOURCE_DIR) + "/CMakeLists.txt");
    const std::string tag = "project(ukesud VERSION ";
    ASSERT_NE(cmake.find(tag), std::string::npos);
    const size_t from = cmake.find(tag) + tag.size();
    const std::string version = cmake.substr(from, cmake.find(' ', from) - from);
    for (const char* word : {"--version", "-version", "-VERSION"}) {
        RunResult r = ukesud({word});
        EXPECT_EQ(r.exitCode, 0) << word;
        EXPECT_EQ(r.out, "ukesud " + version + "\n") << word;
        EXPECT_EQ(r.err, "") << word;
    }
    for (const char* page : {"ukesud.8", "ukesu-login.1", "ukesu-logger.1", "ukesu-demo-engine.1"}) {
        const std::string text = readFile(std::string(UKESUD_SOURCE_DIR) + "/docs/man/" + page);
        EXPECT_TRUE(contains(lines(text).front(), "\"ukesud " + version + "\"")) << page;
    }
    const std::string changelog = readFile(std::string(UKESUD_SOURCE_DIR) + "/packaging/changelog");
    EXPECT_EQ(lines(changelog).front().rfind("ukesud (" + version + ")", 0), 0u) << changelog;
}

// -check loads and checks as a start would, TLS files included, and starts nothing.
TEST(Cli, CheckTellsWhetherAServiceWouldStart) {
    // Engines and a password file as administrators leave them: in a directory only root may enter, writable by
    // the group, owned by another account, and a password file anyone may change.
    ServiceDir files("files");
    const std::string engineCopy = readFile(bin("ukesu-demo-engine"));
    fs::create_directory(files.path() + "/closed");
    ASSERT_EQ(::chmod((files.path() + "/closed").c_str(), 0700), 0);
    const std::string closedEngine = files.path() + "/closed/engine";
    writeFile(closedEngine, engineCopy, 0755);
    const std::string groupWritable = files.path() + "/group-writable";
    writeFile(groupWritable, engineCopy, 0775);
    const std::string kesusEngine = files.path() + "/kesus-engine";
    writeFile(kesusEngine, engineCopy, 0755);
    ASSERT_EQ(::chown(kesusEngine.c_str(), kKesu.uid, kKesu.gid), 0);
    const std::string openPasswords = files.path() + "/open.pw";
    writeFile(openPasswords, "kesu:$apr1$xyz$abc\n", 0666);
    // Planted where a password file is to be: opening it for reading would wait for a writer, for ever.
    const std::string pipePasswords = files.path() + "/pipe.pw";
    ASSERT_EQ(::mkfifo(pipePasswords.c_str(), 0644), 0);

    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        std::string extraLines;  // appended to the file as they are
        int status;
        std::string line;
    } cases[] = {
        {"valid", {}, "", 0, "Configuration of checked is valid\n"},
        {"misspelt key", {{"SockPrt", "31033"}}, "", 0,
         "Warning - unknown property 'SockPrt' in checked.ini is ignored; did you mean SockPort?\n"},
        {"mistyped SSLMode", {{"SSLMode", "requierd"}}, "", 1,
         "Error - SSLMode (requierd) must be optional, required or disabled (any letter case)\n"},
        {"port out of range", {{"SockPort", "99999"}}, "", 1,
         "Error - SockPort (99999) must be a port number from 1 to 65535\n"},
        {"missing certificate", {{"ServerCertificateFile", "/nonexistent/cert.pem"}}, "", 1,
         "Error - Error processing ServerCertificateFile"},
        {"a forgotten =", {}, "SockPort 23999\n", 0, "' sets nothing (it has no '='), and is ignored\n"},
        {"a section header", {}, "[main]\n", 0,
         "'[main]' is a section header; the file has no sections, and the line is ignored\n"},
        {"a yes/no value the loader replaces", {{"Syslog", "ture"}}, "", 0,
         "Warning - Syslog (ture) is neither true nor false; the service takes its default, true\n"},
        // Listed in every file the installer writes, and read by nothing: plain logins and clients without a
        // certificate would go on as if they had not been asked for.
        {"TLS asked for by a property that does nothing", {{"RequireSSL", "true"}}, "", 0,
         "Warning - RequireSSL (true) has no effect: logins without TLS are refused only with SSLMode = Required\n"},
        {"client certificates asked for by a property that does nothing", {{"RequireSSLClientCertificates", "TRUE"}},
         "", 0,
         "Warning - RequireSSLClientCertificates (TRUE) has no effect: client certificates are demanded and verified "
         "only when TrustedCAFile names the authorities that issue them\n"},
        {"TLS asked for by both", {{"RequireSSL", "true"}, {"SSLMode", "required"}}, "", 0,
         "Configuration of checked is valid\n"},
        {"a password file every login refuses",
         {{"AuthenticationMethod", "HT-User(" + openPasswords + ")"}, {"ImpersonateUser", "NamedUser(kesu)"}}, "", 1,
         "Error - the HT-User password file (" + openPasswords + ") would be refused at every login: it is writable "
         "by group or others\n"},
        {"a password file that is a pipe",
         {{"AuthenticationMethod", "HT-User(" + pipePasswords + ")"}, {"ImpersonateUser", "NamedUser(kesu)"}}, "", 1,
         "Error - the HT-User password file (" + pipePasswords + ") would be refused at every login: it is not a "
         "regular file\n"},
        {"an engine the fixed identity cannot reach",
         {{"KesuExecutable", closedEngine}, {"ImpersonateUser", "NamedUser(nobody)"}}, "", 1,
         "Error - the engine that you named (" + closedEngine + ") can't be run as user 'nobody' "
         "(ImpersonateUser=NamedUser(nobody)): directory " + files.path() + "/closed gives them no search permission\n"},
        {"an engine the group may replace", {{"KesuExecutable", groupWritable}}, "", 1,
         "Error - the engine that you named (" + groupWritable + ") can be replaced by others: it is writable by "
         "group or others\n"},
        {"an engine of another account", {{"KesuExecutable", kesusEngine}}, "", 0,
         "Warning - the engine that you named (" + kesusEngine + ") can be replaced by user 'kesu': it belongs to "
         "that account,\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Service svc("checked");
        for (const auto& [key, value] : c.settings) svc.set(key, value);
        svc.dir().writeIni(svc.config());
        const size_t lineNumber = lines(readFile(svc.dir().iniPath())).size() + 1;
        appendFile(svc.dir().iniPath(), c.extraLines);
        for (const std::string& named : {svc.dir().servicePath(), "-name=" + svc.dir().servicePath()}) {
            RunResult r = ukesud({"-check", named});
            EXPECT_EQ(r.exitCode, c.status) << r.err;
            EXPECT_TRUE(contains(r.err, c.line)) << r.err;
            if (!c.extraLines.empty()) {
                EXPECT_TRUE(contains(r.err, "Warning - checked.ini line " + std::to_string(lineNumber) + ": '"))
                    << r.err;
            }
            // Root's own engine (the demo engine here) gets no word.
            if (c.line == "Configuration of checked is valid\n") {
                EXPECT_FALSE(contains(r.err, "Warning")) << r.err;
            }
            EXPECT_TRUE(r.err.ends_with(c.status == 0 ? "Configuration of checked is valid\n"
                                                      : "Configuration of checked fails the check\n"))
                << r.err;
        }
        EXPECT_FALSE(isListening(svc.port()));
        EXPECT_FALSE(exists(svc.pidFile()));
        EXPECT_FALSE(exists(svc.serviceLog()));
    }

    // The start applies the same check: the engines' identity could not run this engine, so the service does not
    // start (where every login would have ended right after 00 01).
    Service svc("unreachable");
    svc.set("KesuExecutable", closedEngine).set("ImpersonateUser", "NamedUser(nobody)");
    EXPECT_FALSE(svc.start());
    EXPECT_TRUE(contains(svc.stderrText(), "can't be run as user 'nobody'")) << svc.stderrText();
    EXPECT_FALSE(isListening(svc.port()));
}

// A detached start returns once the service serves, with its PID file written, or with status 1 when it ended first.
TEST(Cli, DetachedStartReturnsOnceServingOrFailed) {
    Service svc("detached");
    svc.set("*Daemonize", "true");
    svc.dir().writeIni(svc.config());
    RunResult r = ukesud({svc.dir().servicePath()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "running as process ")) << r.out;
    // No waiting: the starter has already seen it serve.
    EXPECT_TRUE(isListening(svc.port()));
    EXPECT_TRUE(exists(svc.pidFile()));
    EXPECT_EQ(ukesud({"-stop", svc.dir().servicePath()}).exitCode, 0);

    // A log monitor whose audit file cannot be named fails after it has detached.
    Service monitor("detachedmon");
    monitor.set("ServiceType", "logmonitor").set("*Daemonize", "true").set("LogNamePattern", "");
    monitor.dir().writeIni(monitor.config());
    r = ukesud({monitor.dir().servicePath()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "Error - invalid log name pattern")) << r.err;
    EXPECT_TRUE(contains(r.err, "Error - the service ended before it was ready to serve\n")) << r.err;
    EXPECT_FALSE(isListening(monitor.port()));
}

TEST(Cli, StatusQueryOfARunningService) {
    Service svc("pingsvc");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    ASSERT_TRUE(waitFor([&] { return exists(svc.pidFile()); }));
    const std::string pid = std::to_string(svc.pid());
    const std::string port = std::to_string(svc.port());
    const std::string running = "up and running (process " + pid + " servicing port " + port + ")\n";

    // The check's warnings are the check's to say, not the status query's.
    for (const std::string& named : {svc.dir().servicePath(), "-name=" + svc.dir().servicePath()}) {
        RunResult r = ukesud({"-status", named});
        EXPECT_EQ(r.exitCode, 0) << named;
        EXPECT_EQ(r.err, running) << named;
    }

    // Its configuration cannot be read from where the query looks: the port stays unknown.
    RunResult r = ukesud({"-status", "/nonexistent/dir/pingsvc"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "Error - can't open configuration file for service pingsvc\n        " +
                         std::string(std::strerror(ENOENT)) + "\nup and running (process " + pid + ")\n");

    // An unprivileged user may not probe a root process.
    r = ukesud({"-status", svc.dir().servicePath()}, kAlice.name);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, kKarma);
    EXPECT_TRUE(exists(svc.pidFile()));

    // Stopped as asked: it took its PID file with it.
    ASSERT_TRUE(svc.stop());
    EXPECT_EQ(svc.exitCode(), 0);
    EXPECT_FALSE(exists(svc.pidFile()));
    r = ukesud({"-status", svc.dir().servicePath()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, kNotRunning);

    // Vanished without a word: the PID file is left behind unlocked and names no process.
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    ASSERT_TRUE(waitFor([&] { return exists(svc.pidFile()); }));
    ASSERT_EQ(::kill(svc.pid(), SIGKILL), 0);
    ASSERT_TRUE(svc.waitExit());
    EXPECT_TRUE(exists(svc.pidFile()));
    r = ukesud({"-status", svc.dir().servicePath()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, crashedLine(svc.pidFile()));
    EXPECT_FALSE(exists(svc.pidFile()));

    // A clean stop leaves a PID file alone that another instance has since taken over.
    Service second("pingsvc2");
    ASSERT_TRUE(second.start()) << second.stderrText();
    ASSERT_TRUE(waitFor([&] { return exists(second.pidFile()); }));
    ASSERT_EQ(::unlink(second.pidFile().c_str()), 0);
    writeFile(second.pidFile(), "12345\n");
    ASSERT_TRUE(second.stop());
    EXPECT_EQ(readFile(second.pidFile()), "12345\n");
    ::unlink(second.pidFile().c_str());
}

TEST(Cli, StatusQueryOfStalePidFiles) {
    const std::string pidFile = "/var/run/stalesvc.pid";
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"a process that has gone", std::to_string(deadPid())},
        // Nobody holds the file locked: the live process it names is not this service.
        {"an unrelated live process", std::to_string(getpid()) + "\n"},
        {"init", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(pidFile, c.content);
        for (const std::string& user : {std::string(kAlice.name), std::string()}) {
            SCOPED_TRACE(user.empty() ? "root" : user);
            RunResult r = ukesud({"-status", "stalesvc"}, user);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, crashedLine(pidFile));
            // Only root can delete it in /var/run.
            EXPECT_EQ(exists(pidFile), !user.empty());
        }
    }
}

TEST(Cli, BadPidFilesNeverSignalAnything) {
    const std::string pidFile = "/var/run/badsvc.pid";
    using namespace std::string_literals;
    const std::string contents[] = {"", "\n", "abc\n", "0\n", "  0", "-1\n", "-12345\n", "-0", "99999999999999999999\n",
                                    "4294967296\n", "2147483648\n", "+-3\n", "\0" "12"s};
    for (const std::string& content : contents) {
        SCOPED_TRACE("'" + content + "'");
        writeFile(pidFile, content);
        RunResult r = ukesud({"-status", "badsvc"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(exists(pidFile));
    }
    // A FIFO in its place neither blocks nor names a process.
    unlink(pidFile.c_str());
    ASSERT_EQ(mkfifo(pidFile.c_str(), 0644), 0);
    RunResult r = ukesud({"-status", "badsvc"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    unlink(pidFile.c_str());

    r = ukesud({"-status", "badsvc"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, kNotRunning);
}

TEST(Cli, ProcessTitleOfARunningService) {
    Service svc("titlesvc");
    svc.set("DisplayName", "Sales");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    const std::string expected = "Sales  (port " + std::to_string(svc.port()) + ")waiting for a client";
    EXPECT_TRUE(waitFor([&] { return title(svc.pid()) == expected; })) << title(svc.pid());
    EXPECT_EQ(cmdline(svc.pid()), expected);  // shown as a single argument
}

// Started by hand with a tiny environment, so that the display name outgrows the argument and environment memory.
TEST(Cli, ProcessTitleLongerThanTheAreaIsCut) {
    ServiceDir dir("cutsvc");
    const int port = freePort();
    const std::string displayName(400, 'D');
    dir.writeIni({{"SockPort", std::to_string(port)},
                  {"*Daemonize", "false"},
                  {"KesuExecutable", bin("ukesu-demo-engine")},
                  {"AuthenticationMethod", "Kesu-User"},
                  {"ImpersonateUser", "ServiceOwner"},
                  {"SSLMode", "disabled"},
                  {"DisplayName", displayName}});
    const std::string program = bin("ukesud");
    const std::string path = dir.servicePath();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        const char* argv[] = {program.c_str(), path.c_str(), nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        execve(program.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
        _exit(127);
    }
    const bool listening = waitFor([&] { return isListening(port); });
    const auto [argStart, envEnd] = argumentArea(pid);
    const size_t area = envEnd - argStart;  // every string, the final NUL included
    ASSERT_LT(area, displayName.size());

    if (listening) {
        EXPECT_TRUE(waitFor([&] { return title(pid).size() == area - 2; })) << title(pid);
        EXPECT_EQ(title(pid), displayName.substr(0, area - 2));
        // The whole area holds that one title, then NULs; the kernel's copy of the program name right after the
        // environment strings is untouched.
        EXPECT_EQ(readMemory(pid, argStart, area), displayName.substr(0, area - 2) + std::string(2, '\0'));
        EXPECT_EQ(readMemory(pid, envEnd, program.size() + 1), program + '\0');
    }
    kill(pid, SIGTERM);
    const bool ended = waitFor([&] {
        int status;
        return waitpid(pid, &status, WNOHANG) == pid;
    });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(listening);
    EXPECT_TRUE(ended);
}

// The installer is built for every action but the status query; its host probe warns when it cannot tell.
TEST(Cli, HostKindProbe) {
    if (!fs::is_symlink("/lib")) GTEST_SKIP() << "/lib is not part of the sandbox's /usr/lib overlay here";
    const std::string warning =
        "Warning - cannot determine system type, assuming an LSB compatible host\n"
        "          kesudsvc will still work on this system, but you may have to\n"
        "          adjust the boot-time startup scripts in /etc/init.d\n";
    const std::string saved = "/mnt/sbx/lsb-saved";
    ASSERT_TRUE(run({"cp", "-a", "/usr/lib/lsb", saved}).ok());
    fs::remove("/etc/redhat-release");
    fs::remove_all("/usr/lib/lsb");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-stop", "nosuchsvc"}, {"-start", "nosuchsvc"}, {"nosuchsvc"}}) {
        RunResult r = ukesud(args);
        EXPECT_EQ(r.err.rfind(warning, 0), 0u) << args[0] << ": " << r.err;
    }
    RunResult status = ukesud({"-status", "nosuchsvc"});
    EXPECT_EQ(status.err, kNotRunning);

    // A Red Hat host is recognised by its release file alone.
    writeFile("/etc/redhat-release", "Sandbox release 1\n");
    EXPECT_FALSE(contains(ukesud({"-stop", "nosuchsvc"}).err, "Warning - cannot determine"));
    fs::remove("/etc/redhat-release");

    ASSERT_TRUE(run({"cp", "-a", saved, "/usr/lib/lsb"}).ok());
    EXPECT_FALSE(contains(ukesud({"-stop", "nosuchsvc"}).err, "Warning - cannot determine"));
}

TEST(Cli, InstallerNeedsTheCurrentDirectory) {
    // Run from a directory that has been removed: every action ends with an error and a non-zero status.
    const std::string script = "mkdir /tmp/gone && cd /tmp/gone && rmdir /tmp/gone && exec \"$0\" \"$@\"";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-stop", "nosuchsvc"}, {"-install", "-name=gonesvc", "-port=9"}, {"gonesvc"}}) {
        std::vector<std::string> argv = {"sh", "-c", script, bin("ukesud")};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run(argv);
        EXPECT_NE(r.exitCode, 0) << args[0];
        EXPECT_TRUE(contains(r.err, "Error - cannot find the current directory (")) << r.err;
        EXPECT_FALSE(exists("/etc/init.d/gonesvc"));
    }
    // The status query builds no installer and works from there all the same.
    RunResult r = run({"sh", "-c", script, bin("ukesud"), "-status", "nosuchsvc"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, kNotRunning);
}

TEST(Cli, ProgramDirectoryFallsBackToArgv0) {
    // argv[0] names nothing that can be found: the directory part of argv[0] (here none: the current one) is used.
    RunResult r = run({"bash", "-c", "cd /tmp && exec -a no-such-ukesud \"$0\" -stop nosuchsvc", bin("ukesud")});
    EXPECT_TRUE(contains(r.err, "Warning - cannot locate the executable of no-such-ukesud, assuming it is in /tmp/\n"))
        << r.err;
}
