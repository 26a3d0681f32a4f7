// The init script and the systemd unit that -install writes, run with the host's own tools: Debian's LSB function
// library and systemd's unit checker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"

using namespace sbx;
namespace fs = std::filesystem;

namespace {

const char* const kLsbLibrary = "/usr/lib/lsb/init-functions";

class InitSystems : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(inSandbox()) << "run me through tests/system/sandbox-run"; }

    void TearDown() override {
        if (m_dir) run({bin("ukesud"), "-stop", m_dir->servicePath()}, "", 60);
        if (m_dir) fs::remove("/etc/init.d/" + m_dir->name());
    }

    // Installs (and so starts, through the init script) a service with the demo engine.
    RunResult install(const std::string& name) {
        m_dir.emplace(name);
        m_port = std::to_string(freePort());
        return run({bin("ukesud"), "-install", "-name=" + name, "-port=" + m_port,
                    "-engine=" + bin("ukesu-demo-engine"), "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
                   "", 90, {}, m_dir->path());
    }

    RunResult script(const std::string& action) { return run({"/etc/init.d/" + m_dir->name(), action}, "", 60); }

    std::optional<ServiceDir> m_dir;
    std::string m_port;
};

// The script as Debian runs it: its library has start_daemon but neither success nor failure. Every action returns
// what LSB gives init scripts: 0 for a start of a running service and a stop of a stopped one, 1 for a stop that
// failed (and a restart then starts nothing), the status query's 0 and 3, and 2 for an action it does not know.
TEST_F(InitSystems, LsbScriptOnDebianReturnsLsbStatuses) {
    const std::string library = tryReadFile(kLsbLibrary).value_or("");
    if (!contains(library, "start_daemon ()") || contains(library, "success ()"))
        GTEST_SKIP() << "no Debian LSB function library at " << kLsbLibrary;
    RunResult installed = install("debsvc");
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(m_port)); }));

    struct Step {
        const char* action;
        int status;
        const char* says;  // on standard output or error
        bool runsAfter;
    } const steps[] = {
        {"status", 0, "up and running", true},  {"start", 0, "already running", true},
        {"stop", 0, "stopped", false},          {"stop", 0, "not running", false},
        {"status", 3, "not running", false},  {"reload", 7, "not running", false},    {"restart", 0, "Starting debsvc", true},
        {"force-reload", 0, "stopped", true},   {"bogus", 2, "Usage: debsvc {start|stop|status|", true},
        {"reload", 0, "Reloading debsvc", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.action);
        RunResult r = script(step.action);
        const std::string said = r.out + r.err;
        EXPECT_EQ(r.exitCode, step.status) << said;
        EXPECT_TRUE(contains(said, step.says)) << said;
        EXPECT_FALSE(contains(said, "command not found")) << said;
        EXPECT_EQ(isListening(std::stoi(m_port)), step.runsAfter);
    }

    // As the host's service command runs it (it printed the usage once), and for a service that is not running.
    const std::string log = "/var/log/ukesud/debsvc.log";
    EXPECT_TRUE(waitFor([&] { return tryReadFile(log).value_or("").find("reload complete") != std::string::npos; }));
    RunResult viaService = run({"/sbin/service", "debsvc", "reload"}, "", 60);
    EXPECT_EQ(viaService.exitCode, 0) << viaService.out << viaService.err;
    EXPECT_FALSE(contains(viaService.out + viaService.err, "Usage")) << viaService.out << viaService.err;
    EXPECT_TRUE(waitFor([&] {
        const std::string text = tryReadFile(log).value_or("");
        return text.find("reload complete") != text.rfind("reload complete");
    })) << tryReadFile(log).value_or("");

    // A PID file that names no process: -stop refuses to act on it, so the service still runs and stop fails.
    const std::string pidFile = "/var/run/debsvc.pid";
    const pid_t pid = std::stoi(readFile(pidFile));
    writeFile(pidFile, "garbage\n", 0644);
    for (const char* action : {"stop", "restart"}) {
        SCOPED_TRACE(action);
        RunResult r = script(action);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "someone messed up the contents of the " + pidFile)) << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "command not found")) << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "Starting debsvc")) << r.out;
        EXPECT_TRUE(alive(pid));
    }
    writeFile(pidFile, std::to_string(pid) + "\n", 0644);
}

// A restart, force-reload or reload with a configuration that would not start leaves the running service untouched
// and fails with the check's own lines; a reload the service itself refuses fails with the service's reasons.
TEST_F(InitSystems, RestartAndReloadCheckFirst) {
    const std::string library = tryReadFile(kLsbLibrary).value_or("");
    if (!contains(library, "start_daemon ()") || contains(library, "success ()"))
        GTEST_SKIP() << "no Debian LSB function library at " << kLsbLibrary;
    RunResult installed = install("chksvc");
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(m_port)); }));
    const std::string pid = readFile("/var/run/chksvc.pid");
    const std::string ini = m_dir->iniPath();
    const std::string good = readFile(ini);

    appendFile(ini, "SSLMode = requierd\n");
    for (const char* action : {"restart", "force-reload", "reload"}) {
        SCOPED_TRACE(action);
        RunResult r = script(action);
        EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Error - SSLMode (requierd) must be optional, required or disabled")) << r.err;
        EXPECT_TRUE(contains(r.err, "chksvc: the configuration fails the check; the running service is left as it is\n"))
            << r.err;
        EXPECT_FALSE(contains(r.out, "Shutting down")) << r.out;
        EXPECT_EQ(readFile("/var/run/chksvc.pid"), pid);
        EXPECT_TRUE(alive(std::stoi(pid)));
        EXPECT_TRUE(isListening(std::stoi(m_port)));
    }

    // The check passes, the service refuses: its reason comes back.
    writeFile(ini, good + "ServiceType = logmonitor\n", 0600);
    RunResult refused = script("reload");
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_TRUE(contains(refused.err, "reload refused - ServiceType changes only with a restart")) << refused.err;
    EXPECT_TRUE(alive(std::stoi(pid)));

    writeFile(ini, good, 0600);
    RunResult reloaded = script("reload");
    EXPECT_EQ(reloaded.exitCode, 0) << reloaded.out << reloaded.err;
    EXPECT_TRUE(contains(reloaded.out + reloaded.err, "reloaded")) << reloaded.out << reloaded.err;
    RunResult restarted = script("restart");
    EXPECT_EQ(restarted.exitCode, 0) << restarted.out << restarted.err;
    EXPECT_TRUE(waitFor([&] { return isListening(std::stoi(m_port)); }));
    EXPECT_NE(readFile("/var/run/chksvc.pid"), pid);
}

// On a systemd host Debian's library hands restart and force-reload to systemctl before the script's own actions
// run, and systemctl's restart stops the service before a start that would fail: the check comes first there too.
TEST_F(InitSystems, RestartOnSystemdHostChecksFirst) {
    const std::string library = tryReadFile(kLsbLibrary).value_or("");
    if (!contains(library, "start_daemon ()") || contains(library, "success ()"))
        GTEST_SKIP() << "no Debian LSB function library at " << kLsbLibrary;
    RunResult installed = install("sdsvc");
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(m_port)); }));
    const std::string ini = m_dir->iniPath();
    const std::string good = readFile(ini);
    const auto handedOn = [](const char* action) {
        for (const std::string& call : toolCalls())
            if (contains(call, std::string(" ") + action + " sdsvc.service")) return true;
        return false;
    };

    fs::create_directories("/run/systemd/system");
    appendFile(ini, "SSLMode = requierd\n");
    clearToolCalls();
    for (const char* action : {"restart", "force-reload"}) {
        SCOPED_TRACE(action);
        RunResult r = script(action);
        EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Error - SSLMode (requierd) must be optional, required or disabled")) << r.err;
        EXPECT_TRUE(contains(r.err, "sdsvc: the configuration fails the check; the running service is left as it is"))
            << r.err;
        EXPECT_FALSE(handedOn(action)) << readFile(std::getenv("SANDBOX_TOOL_LOG"));
    }
    // A configuration that passes goes on to systemctl, as the library means it to.
    writeFile(ini, good, 0600);
    RunResult restarted = script("restart");
    fs::remove_all("/run/systemd/system");
    EXPECT_EQ(restarted.exitCode, 0) << restarted.out << restarted.err;
    EXPECT_TRUE(handedOn("restart")) << restarted.out << restarted.err;
}

// With the program gone (the package removed), a restart or a reload says so instead of blaming the configuration.
TEST_F(InitSystems, RestartWithoutTheProgramSaysSo) {
    const std::string library = tryReadFile(kLsbLibrary).value_or("");
    if (!contains(library, "start_daemon ()") || contains(library, "success ()"))
        GTEST_SKIP() << "no Debian LSB function library at " << kLsbLibrary;
    const std::string programDir = "/mnt/sbx/gone-program";
    fs::create_directories(programDir);
    const std::string program = programDir + "/ukesud";
    fs::copy_file(bin("ukesud"), program, fs::copy_options::overwrite_existing);
    m_dir.emplace("gonesvc");
    m_port = std::to_string(freePort());
    RunResult installed = run({program, "-install", "-name=gonesvc", "-port=" + m_port,
                               "-engine=" + bin("ukesu-demo-engine"), "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
                              "", 90, {}, m_dir->path());
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(m_port)); }));
    fs::remove(program);

    for (const char* action : {"restart", "force-reload", "reload"}) {
        SCOPED_TRACE(action);
        RunResult r = script(action);
        EXPECT_NE(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.exitCode, 6) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "gonesvc: the service's program can't be run; the running service is left as it is"))
            << r.err;
        EXPECT_FALSE(contains(r.err, "fails the check")) << r.err;
        EXPECT_TRUE(isListening(std::stoi(m_port)));
    }
}

// systemd's own checker finds nothing to say about the unit, which -install writes on a systemd host.
TEST_F(InitSystems, SystemdUnitPassesSystemdAnalyzeVerify) {
    const std::string analyze = fs::exists("/usr/bin/systemd-analyze") ? "/usr/bin/systemd-analyze" : "/bin/systemd-analyze";
    ASSERT_TRUE(fs::exists(analyze)) << "systemd-analyze is missing: scripts/deps.sh installs it (package systemd)";
    fs::create_directories("/run/systemd/system");
    fs::create_directories("/etc/systemd/system");
    RunResult installed = install("unitsvc");
    fs::remove_all("/run/systemd/system");
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    const std::string unit = "/etc/systemd/system/unitsvc.service";
    ASSERT_TRUE(exists(unit)) << installed.err;
    const std::string text = readFile(unit);
    for (const char* line : {"Restart=on-failure\n", "KillMode=process\n", "ProtectSystem=yes\n"})
        EXPECT_TRUE(contains(text, line)) << text;

    RunResult verify = run({analyze, "verify", "--man=no", unit}, "", 60);
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_FALSE(contains(verify.out + verify.err, "unitsvc")) << verify.out << verify.err;

    // The checker does speak up: the same unit with a setting systemd cannot read.
    writeFile("/etc/systemd/system/badsvc.service", text + "[Service]\nRestart=sometimes\n", 0644);
    RunResult bad = run({analyze, "verify", "--man=no", "/etc/systemd/system/badsvc.service"}, "", 60);
    EXPECT_TRUE(contains(bad.out + bad.err, "badsvc.service")) << bad.out << bad.err;
    fs::remove("/etc/systemd/system/badsvc.service");
    fs::remove(unit);
}

}  // namespace
