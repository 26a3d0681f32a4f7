// Installing, modifying, replacing, removing and stopping services as an administrator does it, with the
// host's init tools played by the sandbox's recording stand-ins and each kind of host staged in the sandbox.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;
namespace fs = std::filesystem;

namespace {

// Resolves links and dot parts through realpath and adds a slash, so /tmp/a/../b comes back as
// /tmp/b/ when both directories exist. If realpath fails, the path is used as given, still with
// the slash added. The golden files need this form because the program writes resolved directories
// that end in a slash.
std::string realDir(const std::string& path) {
    char buf[PATH_MAX];
    return std::string(::realpath(path.c_str(), buf) ? buf : path.c_str()) + "/";
}

// The parent is taken before links are resolved, so a link among the directories is followed but a
// link at the program file itself is not.
std::string programDir() { return realDir(fs::path(bin("ukesud")).parent_path().string()); }

// Keeps the permission bits together with the setuid, setgid and sticky bits. A path that stat
// cannot reach gives 0, so a missing file shows up as a wrong mode in the caller's comparison. A
// symbolic link is judged by its target.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A golden file with the parts that vary from run to run filled in. "@PRT@" is as wide as the ports
// freePort() hands out, so the columns of a configuration file stay true.
std::string golden(const std::string& name, const std::string& port, const std::string& serviceDir) {
    // The golden files are read from the source tree, so a test compares against the checked-in
    // text wherever the programs were built.
    std::string text = readFile(std::string(UKESUD_SOURCE_DIR) + "/tests/system/golden/" + name);
    const std::map<std::string, std::string> subs = {
        {"@PRT@", port}, {"@PROGRAM_DIR@", programDir()}, {"@SERVICE_DIR@", serviceDir}};
    // Each search starts again from the front of the text, so every occurrence of a mark is filled
    // in. The loop ends only because no value holds its own mark; a service directory with
    // @SERVICE_DIR@ in its name would keep it going for ever.
    for (const auto& [mark, value] : subs)
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    return text;
}

// True when `expected` occur among `all` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& expected) {
    // The iterator only moves forward, which is what enforces the order: with lines A, B, C the
    // list {A, C} is found, while {C, A} fails because the search for A begins after C. An empty
    // list of expected lines is found in any output.
    auto it = all.begin();
    for (const std::string& line : expected) {
        it = std::find(it, all.end(), line);
        if (it == all.end()) return false;
        // Steps past the match, so a line that is expected twice must also occur twice. Lines are
        // compared whole, not by their beginning.
        ++it;
    }
    return true;
}

// For tests that compare columns: the mark @PRT@ is five characters wide, so a port of another
// length would shift the text after it and fail the comparison for a reason that has nothing to do
// with the service.
std::string fivePort() {
    std::string port = std::to_string(freePort());
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and this
    // function returns a string. The test is marked as failed but goes on with the port.
    EXPECT_EQ(port.size(), 5u) << "golden files expect five-digit ports";
    return port;
}

// This start_daemon runs its arguments as they are, each word kept whole by the quoted "$@". The
// Red Hat counterpart below has a shell read them a second time, so the two scripts need different
// quoting and both are tested.
const char* const kLsbFunctions =
    "# sandbox stand-in for the LSB init function library\n"
    "start_daemon() { \"$@\"; }\n"
    "success() { return 0; }\n"
    "failure() { return 1; }\n";
// Like the real one, daemon joins its arguments and has a shell read them again.
const char* const kRedhatFunctions =
    "# sandbox stand-in for the Red Hat init function library\n"
    "daemon() { /bin/bash -c \"ulimit -S -c 0 >/dev/null 2>&1 ; $*\"; }\n"
    "success() { return 0; }\n"
    "failure() { return 1; }\n";

// Meant for inOrder, which lets the per-file and start-up messages come in between. The last line
// is the one that tells a finished installation from one that got only as far as registering.
const std::vector<std::string> kInstalled = {"Configuration complete", "Registering service",
                                             "Installation Complete"};
// Shares its first two lines with kInstalled, since the files are written and registration is
// begun before the start can fail. Only the closing line differs.
const std::vector<std::string> kNotStarted = {
    "Configuration complete", "Registering service",
    "Error - the service is installed, but registering or starting it failed; see the messages above"};

// The golden service lives in a directory whose name needs quoting, as administrators' directories may.
const char* const kGoldenDirectory = "kesu services";

// SetUp puts the host back to one known state, the staging functions change it, install() and
// ukesud() run the program there, and TearDown clears away the services listed in m_names. Tests
// that go through a table of hosts or failures call SetUp and TearDown themselves for each entry,
// and GoogleTest calls them again around the whole test, so both have to work when repeated.
class Install : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(inSandbox()) << "run me through tests/system/sandbox-run";
        // Both tools are read once, before any test has run, because tests delete or overwrite
        // them. SetUp writes these saved contents back, so reading them later could save a changed
        // version.
        s_chkconfig = readFile("/usr/sbin/chkconfig");
        s_removeInitd = readFile("/usr/lib/lsb/remove_initd");
    }

    // Every test starts on an LSB host with chkconfig, update-rc.d and no systemd, with no init scripts.
    void SetUp() override {
        // The host counts as Red Hat by this file, so one left behind by an earlier test or table
        // entry would change which init script is written.
        fs::remove("/etc/redhat-release");
        writeFile("/usr/sbin/chkconfig", s_chkconfig, 0755);
        // noLsb() removes the whole directory, so it has to exist again before the two files can
        // be written into it.
        fs::create_directories("/usr/lib/lsb");
        writeFile("/usr/lib/lsb/init-functions", kLsbFunctions, 0644);
        writeFile("/usr/lib/lsb/remove_initd", s_removeInitd, 0755);
        fs::create_directories("/etc/rc.d/init.d");
        // Present on every staged host, with or without the release file, so its mere existence
        // must not make the program choose the Red Hat script.
        writeFile("/etc/rc.d/init.d/functions", kRedhatFunctions, 0644);
        // Takes away the directory that systemd() creates, so a host has systemd only when a test
        // stages it after SetUp.
        fs::remove_all("/run/systemd");
        fs::create_directories("/etc/systemd/system");
        // Several tests assert that /etc/init.d is empty or lacks one script after a refusal. That
        // holds only if scripts from earlier tests are gone, including those whose names never
        // went into m_names.
        for (const auto& entry : fs::directory_iterator("/etc/init.d")) fs::remove_all(entry.path());
        // The tests compare the recorded calls as complete lists, so a call left over from an
        // earlier test would fail them.
        clearToolCalls();
    }

    // Runs even when an ASSERT has ended the test early, so a service that was started does not
    // stay behind holding its port. The result of -stop is not looked at, because the service may
    // have been stopped, removed or never installed by then.
    void TearDown() override {
        for (const std::string& name : m_names) {
            run({bin("ukesud"), "-stop", name}, "", 60);
            // fs::remove returns false for a file that is not there instead of throwing, so names
            // whose installation was refused, or that are listed twice, pass through here as well.
            fs::remove("/etc/init.d/" + name);
            fs::remove("/etc/systemd/system/" + name + ".service");
        }
    }

    // Each kind of host, staged in the sandbox.
    static void redhatRelease() { writeFile("/etc/redhat-release", "Sandbox release 1\n", 0644); }
    // Removes the remove_initd tool along with the function library, which is why the hosts staged
    // with this expect no such call when a service is removed.
    static void noLsb() { fs::remove_all("/usr/lib/lsb"); }
    // Without chkconfig the program is expected to turn to update-rc.d, both for registering and
    // for removing.
    static void noChkconfig() { fs::remove("/usr/sbin/chkconfig"); }
    static void systemd() { fs::create_directories("/run/systemd/system"); }

    // Runs the program with the service's directory as its working directory, where an
    // installation writes its .ini and .env files. Callers that start a service through this
    // directly must add its name to m_names themselves; install() does that for its own callers.
    RunResult ukesud(const std::vector<std::string>& args, const ServiceDir& dir,
                     const std::map<std::string, std::string>& env = {}, const std::string& user = "") {
        std::vector<std::string> argv = {bin("ukesud")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, "", 90, env, dir.path(), user);
    }

    // Installs `dir.name()` on `port` with the demo engine and two environment variables.
    RunResult install(const ServiceDir& dir, const std::string& port, std::vector<std::string> extra = {},
                      const std::string& action = "-install") {
        // Noted before the program runs, so TearDown also cleans up after an installation that
        // fails halfway or a test that stops at its first ASSERT.
        m_names.push_back(dir.name());
        std::vector<std::string> args = {action,
                                         "-name=" + dir.name(),
                                         "-port=" + port,
                                         "-engine=" + bin("ukesu-demo-engine"),
                                         "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner",
                                         "-displayName=Golden Service",
                                         "KESUPATH=/srv/kesu/data",
                                         "KESU_KEYMAP=Windows"};
        // The extra arguments go last because a setting given twice takes its later value. A test
        // can so replace a default from above: "-engine=/nonexistent/kesu" here wins over the demo
        // engine.
        args.insert(args.end(), extra.begin(), extra.end());
        return ukesud(args, dir);
    }

    // Names of the services TearDown has to stop and remove. Tests that run many cases under one
    // name clear it between cases, so that old entries are not worked through again.
    std::vector<std::string> m_names;
    // Contents of the two tools as the sandbox delivered them, shared by all tests of the suite
    // and filled in by SetUpTestSuite.
    static inline std::string s_chkconfig, s_removeInitd;
};

}  // namespace

// Follows one service through its whole life on the default host: the files, their modes, the
// registration, an answer from the engine, the status query and the stop. The later steps use the
// service that the first one started, so their order matters.
TEST_F(Install, WritesTheFilesAndStartsAServiceThatAnswers) {
    ServiceDir dir("golden", kGoldenDirectory);
    const std::string port = fivePort();
    RunResult r = install(dir, port);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Root's own engine is as it should be: not a word about it.
    EXPECT_FALSE(contains(r.err, "engine that you named")) << r.err;

    // The comparison covers the whole file, so a changed comment, default or column width fails it
    // too. The golden file then has to change along with the program.
    EXPECT_EQ(readFile(dir.iniPath()), golden("golden.ini", port, realDir(dir.path())));
    EXPECT_EQ(readFile(dir.envPath()), golden("golden.env", port, realDir(dir.path())));
    EXPECT_EQ(readFile("/etc/init.d/golden"), golden("golden.lsb-script", port, realDir(dir.path())));
    EXPECT_EQ(modeOf(dir.iniPath()), 0600u);
    EXPECT_EQ(modeOf("/etc/init.d/golden"), 0755u);
    // The list is complete: on this host the installer starts the service through its script
    // directly, so no call of /sbin/service may turn up.
    EXPECT_EQ(toolCalls(), std::vector<std::string>{"/sbin/chkconfig --level 354 golden on"});
    // The empty string at the end stands for the blank line that follows the closing message.
    EXPECT_TRUE(inOrder(lines(r.err), {"Configuration written to:  golden.ini", "Environment written to:    golden.env",
                                       "Service script written to: /etc/init.d/golden", "Configuration complete",
                                       "Registering service", "Installation Complete", ""}))
        << r.err;

    // The service runs detached from the installer, so the port is polled. This is an ASSERT
    // because the report below needs a service that answers.
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(port)); }));
    const std::string report = demoEngineReport(std::stoi(port));
    EXPECT_EQ(lines(report).front(), "Hello kesu, this is the ukesud demo engine") << report;
    // The line breaks on both sides make sure the variable fills its line exactly, so a longer
    // name or a value with something added would not match.
    EXPECT_TRUE(contains(report, "\nENV KESUPATH=/srv/kesu/data\n")) << report;
    EXPECT_TRUE(contains(report, "\nENV KESU_KEYMAP=Windows\n")) << report;

    // Read before the stop, because the file is gone afterwards. It goes straight into the middle
    // of the expected status line, so the test also relies on the service writing the number
    // without a line break.
    const std::string pid = readFile("/var/run/golden.pid");
    RunResult status = ukesud({"-status", "golden"}, dir);
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_TRUE(contains(status.err, "up and running (process " + pid + " servicing port " + port + ")")) << status.err;

    // -stop answers once the service has ended, so the port is free and the status says so at once.
    RunResult stop = ukesud({"-stop", "golden"}, dir);
    EXPECT_EQ(stop.err, "stopped\n");
    // No waiting here on purpose: a -stop that answered too early would be caught by these checks,
    // and polling would hide it.
    EXPECT_FALSE(alive(std::stoi(pid)));
    EXPECT_FALSE(isListening(std::stoi(port)));
    EXPECT_FALSE(exists("/var/run/golden.pid"));
    status = ukesud({"-status", "golden"}, dir);
    // 3 is the status LSB gives for a service that is not running, as opposed to 0 for one that
    // is.
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_EQ(status.err, "not running\n");
}

// The installer's check, the service's start and the status query afterwards all look at the same engine:
// a warning about it reaches the person once, from the check that ran first.
TEST_F(Install, EachFindingIsSaidOnce) {
    // The engine is a copy in the service's own directory, so its owner can be changed without
    // touching the demo engine that the other tests use.
    ServiceDir dir("oncesvc");
    const std::string engine = dir.path() + "/engine";
    fs::copy_file(bin("ukesu-demo-engine"), engine);
    // The owner of a file may rewrite it or change its mode, so an engine owned by 'kesu' draws
    // the warning even though 0755 lets nobody else write to it.
    ASSERT_EQ(::chown(engine.c_str(), kKesu.uid, kKesu.gid), 0);
    ASSERT_EQ(::chmod(engine.c_str(), 0755), 0);
    const std::string port = fivePort();
    // This second -engine comes after the one install() passes and so takes its place.
    RunResult r = install(dir, port, {"-engine=" + engine});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string warning = "Warning - the engine that you named (" + engine + ") can be replaced by user 'kesu'";
    const std::string fix = "          To fix this, chown root " + engine + " and chmod 0755 " + engine;
    size_t warnings = 0, fixes = 0;
    // Adds up comparisons, each worth 0 or 1. The warning is matched by its beginning, since its
    // line may go on after the user's name, while the suggested remedy must be the whole line. A
    // repeat from the service's own start would bring either count to 2.
    for (const std::string& line : lines(r.err)) {
        warnings += line.rfind(warning, 0) == 0;
        fixes += line == fix;
    }
    EXPECT_EQ(warnings, 1u) << r.err;
    EXPECT_EQ(fixes, 1u) << r.err;
    // What else the start says still comes through, in its order.
    EXPECT_TRUE(inOrder(lines(r.err), {"Registering service", "serviceName: oncesvc",
                                       "Writing process ID to /var/run/oncesvc.pid", "Installation Complete"}))
        << r.err;
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(port)); }));
}

// Puts each kind of host through an installation, a status query and a removal, and compares the
// script, the unit and every tool call with the table.
TEST_F(Install, EachKindOfHostGetsItsScriptAndToolCommands) {
    // The functions in stage run in order on top of the default host from SetUp, so an empty list
    // means that host unchanged. Both call lists are compared whole and in order. The host of
    // unknown kind is the one entry that does not start: it gets the LSB script while noLsb() has
    // taken the LSB library away.
    struct Case {
        const char* host;
        std::vector<void (*)()> stage;
        const char* script;
        bool warns;     // the three "cannot determine system type" lines
        bool starts;    // the service runs once installed
        bool unit;      // a systemd unit is installed
        std::vector<std::string> installCalls, removeCalls;
    } cases[] = {
        {"LSB host with chkconfig", {}, "golden.lsb-script", false, true, false,
         {"/sbin/chkconfig --level 354 golden on"},
         {"/usr/lib/lsb/remove_initd /etc/init.d/golden"}},
        {"Red Hat host", {redhatRelease, noLsb}, "golden.redhat-script", false, true, false,
         {"/sbin/chkconfig --level 354 golden on", "/sbin/service golden stop", "/sbin/service golden start",
          "/sbin/service golden status"},
         {}},
        {"Red Hat host with LSB", {redhatRelease}, "golden.redhat-script", false, true, false,
         {"/sbin/chkconfig --level 354 golden on"},
         {}},
        {"host of unknown kind", {noLsb}, "golden.lsb-script", true, false, false,
         {"/sbin/chkconfig --level 354 golden on", "/sbin/service golden stop", "/sbin/service golden start",
          "/sbin/service golden status"},
         {}},
        {"Debian-like host", {noChkconfig}, "golden.lsb-script", false, true, false,
         {"/usr/sbin/update-rc.d golden defaults"},
         {"/usr/sbin/update-rc.d golden remove"}},
        {"Debian-like host with systemd", {noChkconfig, systemd}, "golden.lsb-script", false, true, true,
         {"/usr/sbin/update-rc.d golden defaults", "/usr/bin/systemctl daemon-reload",
          "/usr/bin/systemctl --quiet enable golden.service"},
         {"/usr/sbin/update-rc.d golden remove", "/usr/bin/systemctl --quiet disable golden.service",
          "/usr/bin/systemctl daemon-reload"}},
        {"Red Hat host with systemd", {redhatRelease, noLsb, systemd}, "golden.redhat-script", false, true, true,
         {"/sbin/chkconfig --level 354 golden on", "/usr/bin/systemctl daemon-reload",
          "/usr/bin/systemctl --quiet enable golden.service", "/sbin/service golden stop",
          "/sbin/service golden start", "/sbin/service golden status"},
         {"/usr/bin/systemctl --quiet disable golden.service", "/usr/bin/systemctl daemon-reload"}},
    };
    const std::string warnings =
        "Warning - cannot determine system type, assuming an LSB compatible host\n"
        "          kesudsvc will still work on this system, but you may have to\n"
        "          adjust the boot-time startup scripts in /etc/init.d\n";
    // Every entry installs under the same name "golden", since the golden files contain that name.
    // It therefore has to be removed completely before the next entry begins.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // Undoes what the previous entry staged. Without it a release file or a removed chkconfig
        // would carry over into the next host.
        SetUp();
        for (auto stage : c.stage) stage();
        ServiceDir dir("golden", kGoldenDirectory);
        const std::string port = fivePort();

        RunResult r = install(dir, port);
        // rfind with position 0 finds the text only at the very start, so the warning has to come
        // before all other output where it is expected. On the other hosts the output must not
        // begin with it.
        EXPECT_EQ(r.err.rfind(warnings, 0) == 0, c.warns) << r.err;
        // A service that does not run once installed makes the installation fail.
        EXPECT_EQ(r.exitCode, c.starts ? 0 : 1) << r.err;
        EXPECT_TRUE(inOrder(lines(r.err), c.starts ? kInstalled : kNotStarted)) << r.err;
        EXPECT_EQ(readFile("/etc/init.d/golden"), golden(c.script, port, realDir(dir.path())));
        // Checked before the status query and the removal, so the list holds the installation's
        // calls alone.
        EXPECT_EQ(toolCalls(), c.installCalls);
        if (c.unit) {
            EXPECT_EQ(readFile("/etc/systemd/system/golden.service"), golden("golden.service", port, realDir(dir.path())));
            EXPECT_EQ(modeOf("/etc/systemd/system/golden.service"), 0644u);
        } else {
            EXPECT_FALSE(exists("/etc/systemd/system/golden.service"));
        }
        if (c.starts) {
            EXPECT_TRUE(waitFor([&] { return isListening(std::stoi(port)); }));
        }
        RunResult status = ukesud({"-status", "golden"}, dir);
        EXPECT_EQ(status.exitCode, c.starts ? 0 : 3) << status.err;

        // Separates the removal's calls from those of the installation, so each list can be
        // compared on its own.
        clearToolCalls();
        RunResult removed = ukesud({"-remove", "-name=golden"}, dir);
        // The full text is built from two choices. On the host of unknown kind it begins with the
        // three warning lines and the stop reports "doesn't seem to be running"; on the others it
        // begins at "Stopping service..." and the stop reports "stopped".
        EXPECT_EQ(removed.err, (c.warns ? warnings : "") + std::string("Stopping service...             ") +
                                   (c.starts ? "stopped\n" : "doesn't seem to be running\n") +
                                   "Deleting init script...         done\n"
                                   "Deleting configuration files... done\n"
                                   "Finished\n"
                                   "\n");
        EXPECT_EQ(toolCalls(), c.removeCalls);
        EXPECT_FALSE(isListening(std::stoi(port)));
        // The unit is looked for on every host, including those that never had one, so a stray
        // unit is noticed as well.
        for (const std::string& gone : {std::string("/etc/init.d/golden"), dir.iniPath(), dir.envPath(),
                                        std::string("/etc/systemd/system/golden.service")})
            EXPECT_FALSE(exists(gone)) << gone;
        // m_names is not cleared in this test, so later rounds try to stop and delete "golden"
        // several times; after the first time there is nothing left to find.
        TearDown();
    }
}

// The -modify run starts from the installed files and changes only what the command line names.
// Each expected line below stands for one source of a value: the file, the command line, the
// default, or an unknown setting that is carried along.
TEST_F(Install, ModifyLayersTheCommandLineOverTheInstalledFiles) {
    ServiceDir dir("modsvc");
    const std::string port1 = fivePort();
    ASSERT_TRUE(contains(install(dir, port1, {"OTHER=o"}).err, "Installation Complete"));
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(port1)); }));
    // Two lines as an administrator might add them by hand. The one that begins with an asterisk
    // is dropped when the file is rewritten, while the unknown setting HandEdited is kept and
    // brought into the columns.
    appendFile(dir.iniPath(), "*Daemonize = true\nHandEdited = 1\n");

    // A variable with nothing after the equals sign is removed from the environment, so KESUPATH
    // goes, NEW is added, and KESU_KEYMAP and OTHER stay without being mentioned.
    RunResult r = ukesud({"-modify", "-name=modsvc", "-displayName=Renamed", "KESUPATH=", "NEW=n"}, dir);
    EXPECT_TRUE(inOrder(lines(r.err), kInstalled)) << r.err;
    const std::string ini = readFile(dir.iniPath());
    // Names fill 29 columns and values 20, so a five-digit port is followed by 15 blanks before
    // its comment. A setting at its default is commented out, and the "# " in front counts towards
    // the 29 columns.
    for (const std::string& line :
         {"SockPort                     = " + port1 + "               #port number to service",      // file
          std::string("DisplayName                  = Renamed             #descriptive name"),          // command line
          std::string("AuthenticationMethod         = Kesu-User           #authentication method (OS-User, "
                      "Kesu-User, HT-User(filename), PAM(service))"),                                 // file
          std::string("# HandshakeTimeout           = 5                   #Seconds to allow for initial "
                      "handshake and login attempt"),                                                 // default
          std::string("HandEdited                   = 1                   #")})                       // kept
        EXPECT_TRUE(contains(ini, line + "\n")) << line << "\n" << ini;
    EXPECT_FALSE(contains(ini, "Daemonize")) << ini;
    EXPECT_EQ(lines(readFile(dir.envPath())).back(), "OTHER = o");
    EXPECT_FALSE(contains(readFile(dir.envPath()), "KESUPATH"));
    // NEW was added last but stands between the two older variables: the file is written in the
    // order of the names, not in the order they were given.
    EXPECT_TRUE(contains(readFile(dir.envPath()), "\nKESU_KEYMAP = Windows\nNEW = n\nOTHER = o\n"));

    // A new port on the command line wins over the file, and the service moves to it.
    const std::string port2 = fivePort();
    r = ukesud({"-modify", "-name=modsvc", "-port=" + port2}, dir);
    EXPECT_TRUE(contains(readFile(dir.iniPath()), "SockPort                     = " + port2 + " ")) << r.err;
    // Waits for the new port before looking at the old one. Once the new service listens, the old
    // one must already have ended, so the next check needs no waiting.
    EXPECT_TRUE(waitFor([&] { return isListening(std::stoi(port2)); })) << r.err;
    EXPECT_FALSE(isListening(std::stoi(port1)));
    // The script mentions the port in its text, so it has to be written anew along with the
    // configuration.
    EXPECT_TRUE(contains(readFile("/etc/init.d/modsvc"), "servicing port " + port2 + "\n"));

    // Without a name there is no file to start from.
    r = ukesud({"-modify", "-port=1"}, dir);
    // With no name, the path the program tries consists of the extension alone, which is why the
    // message ends in ".ini".
    EXPECT_EQ(r.err, "Error - can't read configuration file, \n        please check permissions for .ini\n");
}

// A new installation logs where only root may write (/var/log/ukesud, made for it when missing, where the
// package's logrotate file looks); whatever the umask, its log and its .env file with the engines' secrets are
// root's alone, and the log shows those secrets masked. A service installed before, whose file leaves
// LogDirectory unsaid, goes on logging where it did when it is modified.
TEST_F(Install, NewInstallationsKeepTheirLogAndSecretsToRoot) {
    ServiceDir dir("logdirsvc");
    const std::string port = fivePort();
    // With an empty mask a file gets exactly the mode the program asks for, and the program
    // inherits this mask. A file that was private only thanks to the usual mask would show up
    // here. The old mask is restored right after the run, before an ASSERT could leave the test.
    const mode_t mask = ::umask(0);
    const RunResult r = install(dir, port, {"DB_PASSWORD=pa55word"});
    ::umask(mask);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(readFile(dir.iniPath()), "\nLogDirectory                 = /var/log/ukesud     #"));
    EXPECT_EQ(modeOf("/var/log/ukesud"), 0750u);
    EXPECT_EQ(modeOf(dir.envPath()), 0600u);
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(port)); }));
    // The engine must receive the real password; only the log masks it. The two checks belong
    // together, since masking the value too early would hand the engine asterisks.
    EXPECT_TRUE(contains(demoEngineReport(std::stoi(port)), "\nENV DB_PASSWORD=pa55word\n"));
    const std::string log = "/var/log/ukesud/logdirsvc.log";
    EXPECT_EQ(modeOf(log), 0600u);
    // The line is polled for because the service writes it on its own time. Waiting for the masked
    // form first also gives meaning to the next check: by then the variable has been logged.
    EXPECT_TRUE(waitFor([&] { return contains(readFile(log), "\tDB_PASSWORD=********\n"); })) << readFile(log);
    EXPECT_FALSE(contains(readFile(log), "pa55word"));
    EXPECT_FALSE(exists("/tmp/logdirsvc.log"));

    // As an earlier version installed it: LogDirectory at the table's default, so commented out.
    ServiceDir old("oldlogsvc");
    const std::string oldPort = fivePort();
    // /tmp is the default of this setting, so giving it on the command line makes the program
    // write the line commented out, just as in the file of an older installation.
    ASSERT_EQ(install(old, oldPort, {"-LogDirectory=/tmp"}).exitCode, 0);
    // Begins with a line break so that only a commented line matches. It is looked for before and
    // after the -modify, which must neither fill in the new directory nor drop the line.
    const std::string unsaid = "\n# LogDirectory               = /tmp                #";
    ASSERT_TRUE(contains(readFile(old.iniPath()), unsaid));
    RunResult modified = ukesud({"-modify", "-name=oldlogsvc", "-displayName=Renamed"}, old);
    EXPECT_TRUE(inOrder(lines(modified.err), kInstalled)) << modified.err;
    EXPECT_TRUE(contains(readFile(old.iniPath()), unsaid)) << readFile(old.iniPath());
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(oldPort)); }));
    EXPECT_TRUE(waitFor([&] { return exists("/tmp/oldlogsvc.log"); }));
    EXPECT_EQ(modeOf("/tmp/oldlogsvc.log"), 0600u);
    // Together with the log found in /tmp this shows the service has not moved; a log in both
    // places would fail here.
    EXPECT_FALSE(exists("/var/log/ukesud/oldlogsvc.log"));
}

// Earlier versions left a service's files readable by all: whoever opened one then must not read, through that
// descriptor, the secrets a later -modify writes. Each file is written under a new name and renamed into place.
TEST_F(Install, ModifyWritesNewFilesThatEarlierReadersCannotSee) {
    ServiceDir dir("oldsecrets");
    const std::string port = fivePort();
    ASSERT_EQ(install(dir, port).exitCode, 0);
    // A fresh installation makes these files 0600, so they are opened up by hand to look like
    // older ones.
    for (const std::string& file : {dir.iniPath(), dir.envPath()}) ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // The streams are opened before the -modify and stay tied to the files as they are now,
    // whatever later takes over their names. Nothing is read from them until the new secrets have
    // been written.
    std::ifstream heldIni(dir.iniPath()), heldEnv(dir.envPath());
    ASSERT_TRUE(heldIni && heldEnv);

    const RunResult r = ukesud({"-modify", "-name=oldsecrets", "-ServerPrivateKeyPassphrase=pp-s3cret",
                                "DB_PASSWORD=pa55word"}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(readFile(dir.iniPath()), "pp-s3cret"));
    EXPECT_TRUE(contains(readFile(dir.envPath()), "pa55word"));
    EXPECT_EQ(modeOf(dir.iniPath()), 0600u);
    EXPECT_EQ(modeOf(dir.envPath()), 0600u);
    // Read only now, through the old descriptors. If the program had rewritten the files in place,
    // these reads would return the new passphrase and password; after a rename they still return
    // the old contents.
    const std::string seenIni((std::istreambuf_iterator<char>(heldIni)), std::istreambuf_iterator<char>());
    const std::string seenEnv((std::istreambuf_iterator<char>(heldEnv)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(contains(seenIni, "pp-s3cret"));
    EXPECT_FALSE(contains(seenEnv, "pa55word"));
    EXPECT_TRUE(contains(seenEnv, "KESUPATH"));  // what the file held when it was opened
    // Looks for temporary files: after the renames only the two real names may remain. The list is
    // sorted because a directory is read in no particular order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"oldsecrets.env", "oldsecrets.ini"}));
}

// A new log monitor keeps its audit files in a directory only root may write (in /tmp any user could plant names
// ahead of them); a service installed before keeps the pattern its file gives, the property's default included.
TEST_F(Install, NewLogMonitorsKeepTheirAuditFilesWhereOnlyRootWrites) {
    // Earlier installations have created this directory, so it is removed to make this one create
    // it with the owner, group and mode checked below.
    fs::remove_all("/var/log/ukesud");
    ServiceDir dir("auditsvc");
    // This test calls ukesud() directly because a log monitor takes no engine, so it has to note
    // the name for TearDown itself.
    m_names.push_back(dir.name());
    const std::string port1 = fivePort();
    RunResult r = ukesud({"-install", "-name=auditsvc", "-port=" + port1, "-serviceType=logmonitor"}, dir);
    ASSERT_TRUE(contains(r.err, "Installation Complete")) << r.err;
    // The value has 29 characters, more than the 20 columns set aside for it, so the comment sign
    // follows without a blank.
    const std::string patternLine = "\nLogNamePattern               = /var/log/ukesud/kesulog%N.xml#";
    EXPECT_TRUE(contains(readFile(dir.iniPath()), patternLine)) << readFile(dir.iniPath());
    struct stat st {};
    // lstat and not stat, so a symbolic link pointing to some directory would not pass as the
    // directory itself.
    ASSERT_EQ(::lstat("/var/log/ukesud", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    // A host without the group 'adm' has no such entry, and then the directory must belong to
    // group 0.
    const group* adm = ::getgrnam("adm");
    EXPECT_EQ(st.st_gid, adm ? adm->gr_gid : 0u);
    // What the audit file holds before the first event: the opening element without its end. %N in
    // the pattern has become 0 in the file's name.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";
    EXPECT_TRUE(waitFor([&] { return tryReadFile("/var/log/ukesud/kesulog0.xml") == head; }));

    // As a service installed before the directory was the default: its file relies on the property's default.
    std::string ini = readFile(dir.iniPath());
    // The pattern line begins with a line break, which the + 1 and the - 1 leave in place. The new
    // text is the commented form, where the 18 characters of the default value are filled up to 20
    // columns.
    ini.replace(ini.find(patternLine) + 1, patternLine.size() - 1, "# LogNamePattern             = /tmp/kesulog%N.xml  #");
    writeFile(dir.iniPath(), ini, 0600);
    const std::string port2 = fivePort();
    // Only the port is changed, so whatever happens to the audit file's place comes from how
    // -modify reads the commented line.
    r = ukesud({"-modify", "-name=auditsvc", "-port=" + port2}, dir);
    ASSERT_TRUE(contains(r.err, "Installation Complete")) << r.err;
    EXPECT_TRUE(contains(readFile(dir.iniPath()), "\n# LogNamePattern             = /tmp/kesulog%N.xml  #"))
        << readFile(dir.iniPath());
    EXPECT_TRUE(waitFor([&] { return tryReadFile("/tmp/kesulog0.xml") == head; }));
    // Removed by hand because it lies outside the service's own directory, and a leftover would
    // satisfy the wait above in a later run.
    fs::remove("/tmp/kesulog0.xml");
}

// Every action that takes a service's name finds an installed service from any directory, through the directory its
// init script names; an installation of the same name elsewhere is refused instead of moving the service.
TEST_F(Install, ServicesAreFoundByNameFromAnywhere) {
    ServiceDir dir("named");
    const std::string port = fivePort();
    // The extra setting has no part in finding the service. It is there so that the later -modify
    // from another directory can be seen to keep it.
    ASSERT_EQ(install(dir, port, {"-ProxyProtocolFrom=127.0.0.9"}).exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(port)); }));
    const std::string home = realDir(dir.path());
    // Runs the program from "/", where there is no named.ini. Anything it learns about the service
    // must therefore come through the init script.
    const auto fromRoot = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {bin("ukesud")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, "", 90, {}, "/");
    };

    RunResult r = fromRoot({"-check", "named"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "servicePath: " + home + "\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("Configuration of named is valid\n")) << r.err;

    const std::string running = "up and running (process " + readFile("/var/run/named.pid") + " servicing port " + port + ")\n";
    // The status query takes the name as a bare word or as a setting, and both must give the same
    // answer to the letter.
    for (const char* named : {"named", "-name=named"}) {
        r = fromRoot({"-status", named});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, running);
    }

    r = fromRoot({"-modify", "-name=named", "-displayName=Renamed"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(readFile(dir.iniPath()), "DisplayName                  = Renamed ")) << readFile(dir.iniPath());
    EXPECT_TRUE(contains(readFile(dir.iniPath()), "ProxyProtocolFrom            = 127.0.0.9 ")) << "settings are kept";
    // The rewritten script must still name the service's real directory. If the working directory
    // had been used instead, every later lookup would go wrong.
    EXPECT_TRUE(contains(readFile("/etc/init.d/named"), "# config:      " + home + "named.ini\n"));
    // A -modify that wrote to its working directory would have left the file here.
    EXPECT_FALSE(exists("/named.ini"));

    EXPECT_EQ(fromRoot({"-stop", "named"}).err, "stopped\n");
    r = fromRoot({"-start", "named"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Checked without waiting, so -start has to come back only once the port is being served.
    EXPECT_TRUE(isListening(std::stoi(port)));

    // The same name from another directory: refused, and the installed service stays as it is.
    ServiceDir elsewhere("named");
    // Kept to show that the refusal leaves the script untouched, since the script is what ties the
    // name to its directory.
    const std::string script = readFile("/etc/init.d/named");
    r = install(elsewhere, fivePort());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "Error - service named is already installed in " + home + ", not here (" +
                                    realDir(elsewhere.path()) + ")\n"))
        << r.err;
    EXPECT_EQ(readFile("/etc/init.d/named"), script);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(isListening(std::stoi(port)));

    // An init script that others could change is not believed, and the error says why rather than "not installed".
    ASSERT_EQ(::chmod("/etc/init.d/named", 0666), 0);
    const std::string untrusted =
        "Error - the init script of service named (/etc/init.d/named) can't be trusted to say where the service "
        "lives: it is writable by group or others\n"
        "        nobody but root may be able to change it (chown root /etc/init.d/named; chmod 0755 "
        "/etc/init.d/named), and the current directory holds no named.ini\n";
    // Each of these needs the directory from the script. The port in the -modify is never used,
    // because the lookup fails first.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-check", "named"}, {"-modify", "-name=named", "-port=1"}, {"-start", "named"}, {"-reload", "named"}}) {
        SCOPED_TRACE(args[0]);
        r = fromRoot(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, untrusted);
    }
    // The mode has to be put right before the removal below, which finds the service through the
    // same script and would be refused as well.
    ASSERT_EQ(::chmod("/etc/init.d/named", 0755), 0);

    r = fromRoot({"-remove", "-name=named"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(exists(dir.iniPath()));
    EXPECT_FALSE(exists("/etc/init.d/named"));

    // Gone: every action says so in those words.
    const std::string gone = "Error - no service named is installed, and the current directory holds no named.ini\n";
    // The last entry is the name alone, without any action, and has to give the same answer.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-check", "named"}, {"-modify", "-name=named", "-port=1"}, {"-start", "named"}, {"named"}}) {
        SCOPED_TRACE(args[0]);
        r = fromRoot(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, gone);
    }
    // The status query is the exception: a service that is not installed is simply not running, so
    // it gets that answer and no error.
    EXPECT_EQ(fromRoot({"-status", "named"}).err, "not running\n");
}

// Differs from -modify in what survives: the old files are removed first, so nothing set earlier
// carries over unless it is given again.
TEST_F(Install, ReplaceRemovesThenInstallsAfresh) {
    ServiceDir dir("repsvc");
    const std::string port1 = fivePort();
    ASSERT_TRUE(contains(install(dir, port1, {"OLD=1"}).err, "Installation Complete"));
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(port1)); }));
    // Drops the calls of the first installation, so the list below shows the replacement alone.
    clearToolCalls();

    const std::string port2 = fivePort();
    RunResult r = install(dir, port2, {}, "-replace");
    EXPECT_TRUE(inOrder(lines(r.err), {"Stopping service...             stopped",
                                       "Deleting init script...         done",
                                       "Deleting configuration files... done", "Finished", "",
                                       "Configuration written to:  repsvc.ini", "Installation Complete", ""}))
        << r.err;
    // The order counts: the old script is unregistered before the new one is registered under the
    // same name.
    EXPECT_EQ(toolCalls(), (std::vector<std::string>{"/usr/lib/lsb/remove_initd /etc/init.d/repsvc",
                                                     "/sbin/chkconfig --level 354 repsvc on"}));
    // OLD was given only to the first installation. A -modify would have kept it.
    EXPECT_FALSE(contains(readFile(dir.envPath()), "OLD"));
    EXPECT_TRUE(waitFor([&] { return isListening(std::stoi(port2)); }));
    EXPECT_FALSE(isListening(std::stoi(port1)));
}

// When the host's tool refuses to unregister the script, the removal has to stop there, with the
// script and both files still in place.
TEST_F(Install, RefusedRemovalKeepsEverything) {
    ServiceDir dir("kept");
    // Replaces the tool with one that records its call as the others do and then fails with a
    // message. SetUp writes the usual one back before the next test.
    writeFile("/usr/lib/lsb/remove_initd",
              "#!/bin/bash\nprintf '%s\\n' \"$0 $*\" >>\"$SANDBOX_TOOL_LOG\"\necho 'kept is needed' >&2\nexit 1\n", 0755);
    // The service is put together by hand and never started, which is why the first line of the
    // output reports that it isn't running.
    writeFile("/etc/init.d/kept", "#!/bin/bash\n", 0755);
    dir.writeIniText("SockPort = 1\n");
    dir.writeEnvText("");
    RunResult r = ukesud({"-remove", "-name=kept"}, dir);
    // The tool's own message goes to standard error and so appears on the line the program had
    // begun. The deletion of the configuration files is not even announced.
    EXPECT_EQ(r.err,
              "Stopping service...             doesn't seem to be running\n"
              "Deleting init script...         kept is needed\n"
              "Can't remove service script, this service may be required by some other service\n");
    EXPECT_EQ(toolCalls(), std::vector<std::string>{"/usr/lib/lsb/remove_initd /etc/init.d/kept"});
    for (const std::string& kept : {std::string("/etc/init.d/kept"), dir.iniPath(), dir.envPath()})
        EXPECT_TRUE(exists(kept)) << kept;
}

// The same command is run twice as an ordinary user, first refused at the outset and then let
// through by an environment variable until it meets the first place only root can write.
TEST_F(Install, OnlyTheSuperuserInstallsUnlessMortalsAreAllowed) {
    ServiceDir dir("mortal");
    // The user gets the directory, so the first refusal cannot be down to missing write permission
    // there, and the second run can write its two files.
    ASSERT_EQ(::chown(dir.path().c_str(), kAlice.uid, kAlice.gid), 0);
    const std::vector<std::string> args = {"-install", "-name=mortal", "-engine=" + bin("ukesu-demo-engine"),
                                           "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"};
    RunResult refused = ukesud(args, dir, {}, kAlice.name);
    EXPECT_EQ(refused.err,
              "Error - You must have superuser privileges to install a new service\n"
              "        Please log in as user 'root' and try again\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // The variable is set to an empty string: being set is enough, whatever its value.
    RunResult allowed = ukesud(args, dir, {{"ALLOW_MORTAL_INSTALLS", ""}}, kAlice.name);
    // The two files are written before the script, so they exist when the script fails. The
    // installation stops at that point, and registration is never reached.
    EXPECT_TRUE(contains(allowed.err,
                         "Configuration written to:  mortal.ini\n"
                         "Environment written to:    mortal.env\n"
                         "Error - can't write script file, \n"
                         "        please check permissions for /etc/init.d/mortal\n"
                         "        You don't seem to hold superuser privileges\n"
                         "        Please log in as user 'root' and try again\n"))
        << allowed.err;
    EXPECT_FALSE(contains(allowed.err, "Registering service"));
    EXPECT_TRUE(exists(dir.iniPath()));
    EXPECT_FALSE(exists("/etc/init.d/mortal"));
    EXPECT_TRUE(toolCalls().empty());
}

// The same arguments are run twice, and only the environment differs. The strict run must leave
// nothing behind, or the files checked later could stem from it.
TEST_F(Install, IgnoreConfigErrorsWritesTheCorrectedConfiguration) {
    ServiceDir dir("lenient");
    const std::string port = fivePort();
    // The calls below go through ukesud(), so the name is noted here for TearDown.
    m_names.push_back("lenient");
    const std::vector<std::string> args = {"-install", "-name=lenient", "-port=" + port, "-engine=/no/such/engine",
                                           "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"};
    RunResult strict = ukesud(args, dir);
    EXPECT_TRUE(contains(strict.err, "Error - can't interrogate the engine that you named (/no/such/engine)\n"))
        << strict.err;
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(exists("/etc/init.d/lenient"));
    EXPECT_TRUE(toolCalls().empty());

    RunResult lenient = ukesud(args, dir, {{"IGNORE_CONFIG_ERRORS", "1"}});
    // Written and registered; the service itself refuses to start with the engine missing.
    EXPECT_EQ(lenient.exitCode, 1);
    EXPECT_TRUE(inOrder(lines(lenient.err), kNotStarted)) << lenient.err;
    const std::string ini = readFile(dir.iniPath());
    EXPECT_TRUE(contains(ini, "\nImpersonateUser              = ServiceOwner        #")) << ini;
    // No display name was given, so it is made from the name and the port. "lenient-" and five
    // digits make 13 characters, which leaves 7 blanks to fill the 20 columns.
    EXPECT_TRUE(contains(ini, "\nDisplayName                  = lenient-" + port + "       #")) << ini;
    EXPECT_TRUE(contains(ini, "\nKesuExecutable               = /no/such/engine     #")) << ini;
    EXPECT_TRUE(exists("/etc/init.d/lenient"));
}

// An installation that fails, however late, ends with status 1 and says why; scripts can tell it from success.
TEST_F(Install, EveryFailureEndsWithStatusOne) {
    // The last case overwrites this tool, so its contents are kept to be put back.
    const std::string saved = readFile("/usr/bin/systemctl");
    const std::string port = fivePort();
    // A program holding the port, as an old instance or another daemon would.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const std::string busyPort = std::to_string(freePort());
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(busyPort)));
    // The port has to be held by a listening socket for the whole loop. The socket is closed on
    // exec, so the programs started from here do not inherit it.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    // An engine that the engines' identity cannot reach: in a directory only root may enter.
    fs::create_directories("/tmp/closed-engine");
    // The engine itself is written with mode 0755, so only the directory keeps user 'nobody' from
    // reaching it.
    ASSERT_EQ(::chmod("/tmp/closed-engine", 0700), 0);
    writeFile("/tmp/closed-engine/engine", readFile(bin("ukesu-demo-engine")), 0755);

    // The extra arguments override those of install(), and line is what the error output has to
    // contain. The last case gives no bad argument at all: its stage functions make systemctl fail
    // on a systemd host.
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::string line;
        std::vector<void (*)()> stage;
    } cases[] = {
        {"engine the engines' identity cannot reach",
         {"-engine=/tmp/closed-engine/engine", "-ImpersonateUser=NamedUser(nobody)"},
         "Error - the engine that you named (/tmp/closed-engine/engine) can't be run as user 'nobody'", {}},
        {"engine that is not there", {"-engine=/nonexistent/kesu"}, "Error - can't interrogate the engine", {}},
        {"unknown method", {"-AM=Nobody"}, "Error - Authentication method (-am) must be", {}},
        {"port out of range", {"-port=99999"}, "Error - SockPort (99999) must be a port number from 1 to 65535", {}},
        {"port that is no number", {"-port=abc"}, "Error - SockPort (abc) must be a port number from 1 to 65535", {}},
        {"mistyped SSLMode", {"-SSLMode=requierd"}, "Error - SSLMode (requierd) must be optional, required or disabled", {}},
        {"certificate that is not there", {"-ServerCertificateFile=/nonexistent/cert.pem"},
         "Error processing ServerCertificateFile", {}},
        {"port in use", {"-port=" + busyPort}, "Port " + busyPort + " is being used by another process", {}},
        {"failing systemctl", {}, "Error - the service is installed, but registering or starting it failed",
         {systemd, noChkconfig, [] { writeFile("/usr/bin/systemctl", "#!/bin/bash\nexit 1\n", 0755); }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the default host, because the last one stages systemd and removes
        // chkconfig.
        SetUp();
        for (auto stage : c.stage) stage();
        ServiceDir dir("failing");
        RunResult r = install(dir, port, c.extra);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        EXPECT_FALSE(contains(r.err, "Installation Complete")) << r.err;
        writeFile("/usr/bin/systemctl", saved, 0755);
        TearDown();
        m_names.clear();
    }
    ::close(holder);
}

// A word that is neither a setting nor a variable ends the action instead of being skipped,
// although the message says it is ignored.
TEST_F(Install, ABareWordStopsEveryAction) {
    ServiceDir dir("bare");
    dir.writeIniText("SockPort = 8123\n");
    writeFile("/etc/init.d/bare", "#!/bin/bash\n", 0755);
    const std::string warning =
        "Warning - I don't know what to do with 'verbose'\n"
        "          I'll just ignore it for now\n";
    // The first entry would create a service, and the other two would change or remove the one
    // staged above, so the checks at the end cover all three kinds of damage.
    const std::vector<std::vector<std::string>> actions = {
        {"-install", "-name=fresh", "-engine=" + bin("ukesu-demo-engine"), "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner", "verbose"},
        {"-modify", "-name=bare", "-port=9999", "verbose"},
        {"-remove", "-name=bare", "verbose"},
    };
    for (const auto& args : actions) {
        SCOPED_TRACE(args[0]);
        RunResult r = ukesud(args, dir);
        EXPECT_EQ(r.exitCode, 1);
        // The whole output must be this warning. Any line about writing, stopping or deleting
        // would show that the action had begun.
        EXPECT_EQ(r.err, warning);
    }
    EXPECT_EQ(readFile(dir.iniPath()), "SockPort = 8123\n");
    EXPECT_TRUE(exists("/etc/init.d/bare"));
    EXPECT_FALSE(exists(dir.path() + "/fresh.ini"));
    EXPECT_TRUE(toolCalls().empty());
}

// A setting without its dash would leave the setting at its default and reach every engine as a variable.
TEST_F(Install, ASettingWithoutItsDashIsRefused) {
    // The argument has the same form as an environment variable, NAME=value, and is told apart
    // only because its name is that of a setting.
    ServiceDir dir("nodash");
    RunResult r = install(dir, fivePort(), {"port=18099"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "Error - 'port=18099' is named like a setting: to set it, write -port=18099\n"
              "        (a variable for the engines may not be named like a setting)\n");
    // The refusal comes before any file is written, so the directory is as empty as it was
    // created.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(exists("/etc/init.d/nodash"));
    EXPECT_TRUE(toolCalls().empty());
}

TEST_F(Install, NamesThatAreNotPlainAreRefusedBeforeAnythingIsWritten) {
    ServiceDir dir("unused");
    // The directory exists so that "sub/inner" would really lead somewhere: were the name
    // accepted, the files would land in it.
    fs::create_directories(dir.path() + "/sub");
    const std::string engine = "-engine=" + bin("ukesu-demo-engine");
    // Covers paths that lead out of or below the directory, blanks, shell syntax, and names that
    // begin with a dot or a dash. Installing, modifying, removing and stopping are each tried,
    // since every one of them makes file names from the service's name.
    const std::vector<std::vector<std::string>> attempts = {
        {"-install", "-name=../escaped", engine, "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
        {"-install", "-name=sub/inner", engine, "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
        {"-install", "-name=two words", engine, "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
        {"-install", "-name=x;touch /tmp/owned", engine, "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
        {"-install", "-name=.hidden", engine, "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
        {"-install", "-name=-dash", engine, "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
        {"-install", "-port=1/../../escaped", engine, "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},  // the name made from the port
        {"-install", "-name=ok", "-port=8060\necho owned", engine, "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},  // a line for the script
        {"-modify", "-name=../escaped"},
        {"-remove", "-name=../escaped"},
        {"-remove", "-name=a$(touch /tmp/owned)"},
        {"-remove"},
        {"-stop", ".hidden"},
        {"-stop", "x;id"},
    };
    for (const auto& args : attempts) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        RunResult r = ukesud(args, dir);
        // The lone -remove is the one entry with a single element and expects 2; every entry that
        // does give a name or port expects 1.
        EXPECT_EQ(r.exitCode, args.size() == 1 ? 2 : 1);  // an action without its name is a usage error
        EXPECT_TRUE(contains(r.err, "Error - ")) << r.err;
        EXPECT_FALSE(contains(r.err, "written to:")) << r.err;
        EXPECT_FALSE(contains(r.err, "Stopping service")) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(dir.path() + "/sub"));
    // The one entry left is the "sub" directory created above, so no file was written beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty("/etc/init.d"));
    EXPECT_FALSE(exists("/tmp/escaped.ini"));
    // This file would exist if a shell had run the name as part of a command.
    EXPECT_FALSE(exists("/tmp/owned"));
    EXPECT_TRUE(toolCalls().empty());
}

// The files have no escapes: a line break in a value would add lines of its own (identity settings among them), a
// '#' would end the value there. Such a value is refused by name, with status 1, before anything is written or
// removed, by every action that writes the files.
TEST_F(Install, ValuesTheFilesCannotCarryAreRefusedBeforeAnythingIsWritten) {
    // Each arg is refused for one reason, and line is the complete message. The reason depends on
    // where the value goes: settings belong to the configuration file, variables to the
    // environment file.
    const struct {
        const char* what;
        std::string arg;
        std::string line;
    } cases[] = {
        {"lines smuggled into the configuration",
         "-TrustedCAFile=\nImpersonateUser = ServiceOwner\nImpersonateGroup = ServiceGroup\n",
         "Error - the value of TrustedCAFile can't be written to the configuration file: it holds a line break or "
         "another control character"},
        {"a variable smuggled into the environment", "FOO=bar\nKESU_EVIL=1",
         "Error - the value of environment variable FOO can't be written to the environment file: it holds a line "
         "break or another control character"},
        {"a comment sign in a password", "PASSWD=ab#cd",
         "Error - the value of environment variable PASSWD can't be written to the environment file: it holds '#', "
         "which would start a comment"},
        {"a blank at the end", "-displayName=Sales ",
         "Error - the value of DisplayName can't be written to the configuration file: it begins or ends with a "
         "blank, which would be dropped"},
        {"a comment sign in a variable's name", "A#B=1",
         "Error - the environment variable name 'A#B' can't be written to the environment file: it holds '#', "
         "which would start a comment"},
    };
    // Shared by all three actions. It expects status 1, the message up to its line break, and no
    // sign that any writing or stopping had begun.
    const auto refused = [](const RunResult& r, const std::string& line) {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(contains(r.err, line + "\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "ab#cd")) << r.err;  // a value may be a secret: only its name is shown
        EXPECT_FALSE(contains(r.err, "written to:")) << r.err;
        EXPECT_FALSE(contains(r.err, "Stopping service")) << r.err;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so a file found in it can only come from that case.
        ServiceDir dir("smuggle");
        refused(install(dir, fivePort(), {c.arg}), c.line);
        EXPECT_TRUE(fs::is_empty(dir.path()));
        EXPECT_FALSE(exists("/etc/init.d/smuggle"));
    }
    EXPECT_TRUE(toolCalls().empty());

    // An installed service keeps its files, and keeps running, when -modify or -replace is given such a value.
    ServiceDir dir("carrier");
    const std::string port = fivePort();
    ASSERT_EQ(install(dir, port).exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(port)); }));
    // Taken after the installation and compared after each attempt, so the first case that changes
    // a file is the one reported.
    const std::string ini = readFile(dir.iniPath()), env = readFile(dir.envPath());
    const std::string pid = readFile("/var/run/carrier.pid");
    clearToolCalls();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused(ukesud({"-modify", "-name=carrier", c.arg}, dir), c.line);
        // -replace removes before it installs, so it has to judge the values before the removal.
        // Otherwise the old service would be gone when the new one is refused.
        refused(install(dir, port, {c.arg}, "-replace"), c.line);
        EXPECT_EQ(readFile(dir.iniPath()), ini);
        EXPECT_EQ(readFile(dir.envPath()), env);
    }
    EXPECT_TRUE(toolCalls().empty());
    // The same process number shows that the service was never restarted, not even briefly between
    // two checks.
    EXPECT_EQ(readFile("/var/run/carrier.pid"), pid);
    EXPECT_TRUE(isListening(std::stoi(port)));

    // A value an earlier hand edit left in the file is judged as one from the command line.
    appendFile(dir.iniPath(), "KesuDatabase = tab\there\n");
    // The command line holds nothing wrong here. The tab in the middle of the value comes from the
    // line just added to the file, and -modify would have to write it back.
    refused(ukesud({"-modify", "-name=carrier", "-port=" + port}, dir),
            "Error - the value of KesuDatabase can't be written to the configuration file: it holds a line break or "
            "another control character");
}

// A directory name is the administrator's to choose: in the init script it is a name, never a command, however the
// host's function library hands it on.
TEST_F(Install, InitScriptsQuoteEveryPath) {
    // The directory holds shell commands that would create the marker file if any shell read the
    // name as code. Plain semicolons and a name with a quote, "$(" and backquotes are each tried
    // against both function libraries.
    struct Case {
        const char* host;
        void (*stage)();
        const char* directory;
        const char* marker;
    } const cases[] = {
        {"LSB host", [] {}, "a;touch /tmp/x;", "/tmp/x"},
        {"Red Hat host", [] { redhatRelease(); noLsb(); }, "a;touch /tmp/x;", "/tmp/x"},
        {"LSB host, quote in the name", [] {}, "it's $(touch /tmp/y)`touch /tmp/y`", "/tmp/y"},
        {"Red Hat host, quote in the name", [] { redhatRelease(); noLsb(); }, "it's $(touch /tmp/y)`touch /tmp/y`",
         "/tmp/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        SetUp();
        c.stage();
        ServiceDir dir("quoted", c.directory);
        const std::string port = std::to_string(freePort());
        RunResult r = install(dir, port);
        EXPECT_TRUE(inOrder(lines(r.err), kInstalled)) << r.err;
        // Installing also runs the script to start the service, so this already covers one pass
        // through the host's library.
        EXPECT_FALSE(exists(c.marker)) << readFile("/etc/init.d/quoted");
        // The script started the right program with the right service, which answers.
        ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(port)); })) << r.err;
        EXPECT_EQ(lines(demoEngineReport(std::stoi(port))).front(), "Hello kesu, this is the ukesud demo engine");

        // The script is run directly, with no program in between, so its own quoting is what
        // passes the service's path on.
        RunResult status = run({"/etc/init.d/quoted", "status"}, "", 30, {}, dir.path());
        EXPECT_EQ(status.exitCode, 0) << status.err;
        EXPECT_TRUE(contains(status.err, "up and running")) << status.err;
        RunResult stop = run({"/etc/init.d/quoted", "stop"}, "", 30, {}, dir.path());
        EXPECT_TRUE(contains(stop.out + stop.err, "stopped")) << stop.out << stop.err;
        EXPECT_TRUE(waitFor([&] { return !isListening(std::stoi(port)); }));

        // Looked for again because status and stop take their own way through the script.
        EXPECT_FALSE(exists(c.marker)) << readFile("/etc/init.d/quoted");
        // Two cases share each marker, so one left by a failing case would make the next fail too.
        fs::remove(c.marker);
        TearDown();
        m_names.clear();
    }
}

// A detached service lets go of its starter's output: a pipe behind the installer ends with the installation.
TEST_F(Install, InstallingIntoAPipeReturns) {
    ServiceDir dir("piped");
    const std::string port = std::to_string(freePort());
    m_names.push_back(dir.name());
    // The program is passed as $0 and its arguments as "$@", so the shell needs no quoting of its
    // own. cat ends only when every process has closed its end of the pipe, so a service that kept
    // its starter's output would hold it open.
    RunResult r = run({"/bin/bash", "-c", "\"$0\" \"$@\" | cat", bin("ukesud"), "-install", "-name=piped", "-port=" + port,
                       "-engine=" + bin("ukesu-demo-engine"), "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
                      "", 30, {}, dir.path());
    EXPECT_FALSE(r.timedOut) << "the pipe was still held when the installation had ended";
    // This is the status of cat, the last command in the pipe. Whether the installation succeeded
    // is judged by its messages below.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "running as process ")) << r.out;
    EXPECT_TRUE(inOrder(lines(r.err), kInstalled)) << r.err;
    ASSERT_TRUE(waitFor([&] { return isListening(std::stoi(port)); }));

    const std::string pid = readFile("/var/run/piped.pid");
    // The links under /proc show where the running service's input, output and error output lead.
    for (int fd : {0, 1, 2})
        EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd)).string(), "/dev/null") << fd;
}

// A process number in a file proves nothing by itself, since the system gives numbers out again.
// The test goes through a number that belongs to another process, one that belongs to none, a
// missing file, and contents that are no process number.
TEST_F(Install, StopSignalsOnlyTheServiceItself) {
    ServiceDir dir("stale");
    const std::string pidFile = "/var/run/stale.pid";

    // A PID file left behind, naming a process that is alive but is not the service.
    pid_t bystander = fork();
    ASSERT_GE(bystander, 0);
    // The child only has to be alive and not be the service. _exit ends it without running the
    // test program's own cleanup if sleep cannot be started.
    if (bystander == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    writeFile(pidFile, std::to_string(bystander), 0644);
    RunResult r = ukesud({"-stop", "stale"}, dir);
    EXPECT_EQ(r.err, "doesn't seem to be running, I'll try to remove the pid file (/var/run/stale.pid)\n");
    EXPECT_TRUE(alive(bystander));
    EXPECT_FALSE(exists(pidFile));
    kill(bystander, SIGKILL);
    // Once it has been waited for, the number belongs to no process, which the next step relies
    // on.
    waitpid(bystander, nullptr, 0);

    // The same for a process that is gone, and through a service path as the init script passes it.
    writeFile(pidFile, std::to_string(bystander) + "\n", 0644);
    r = ukesud({"-stop", dir.servicePath()}, dir);
    EXPECT_EQ(r.err, "doesn't seem to be running, I'll try to remove the pid file (/var/run/stale.pid)\n");
    EXPECT_FALSE(exists(pidFile));

    // The file is gone by now, so the message no longer mentions it.
    r = ukesud({"-stop", "stale"}, dir);
    EXPECT_EQ(r.err, "doesn't seem to be running\n");

    // Zero and negative numbers matter most here: kill would take 0 as the caller's own process
    // group and -5 as group 5, so acting on them would reach far more than one process.
    for (const char* content : {"", "abc", "0", "-5", "  x12"}) {
        SCOPED_TRACE(content);
        writeFile(pidFile, content, 0644);
        r = ukesud({"-stop", "stale"}, dir);
        EXPECT_EQ(r.err, "someone messed up the contents of the /var/run/stale.pid file\n");
        // A file with unreadable contents stays where it is, unlike one that holds a proper but
        // outdated number.
        EXPECT_TRUE(exists(pidFile));
    }
}

// A stand-in for a service that takes its time to end: it holds its PID file's lock as the daemon does and
// ends a while after SIGTERM. -stop must not answer before it has ended.
TEST_F(Install, StopAnswersOnlyOnceTheServiceHasEnded) {
    ServiceDir dir("slow");
    int ready[2];
    // The pipe tells the test when the child is ready. Without it, -stop could run before the PID
    // file is written and locked.
    ASSERT_EQ(pipe(ready), 0);
    pid_t slow = fork();
    ASSERT_GE(slow, 0);
    if (slow == 0) {
        // Static because a lambda used as a signal handler cannot capture a local variable, and
        // volatile sig_atomic_t because that is what a handler may write to.
        static volatile sig_atomic_t asked = 0;
        signal(SIGTERM, [](int) { asked = 1; });
        int fd = open("/var/run/slow.pid", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // The lock lasts as long as this descriptor is open, and it is never closed here, so the
        // lock is released exactly when the process ends.
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        const std::string pid = std::to_string(getpid());
        if (write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) _exit(1);
        // Sent last, when the handler is set, the lock is held and the number is written. A
        // SIGTERM that came before the handler would end the child at once and spoil the test.
        if (write(ready[1], "r", 1) != 1) _exit(1);
        // Waits up to 300 times 100 ms, 30 seconds in all, so the child ends by itself if no
        // signal ever comes. After the signal it goes on for another 1.5 seconds, the time in
        // which -stop must not answer.
        for (int i = 0; i < 300 && !asked; ++i) usleep(100 * 1000);
        usleep(1500 * 1000);
        _exit(0);
    }
    // With the parent's copy closed, a child that fails early leaves no writer, so the read below
    // returns 0 and fails the test instead of blocking for ever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    RunResult r = ukesud({"-stop", "slow"}, dir);
    EXPECT_EQ(r.err, "stopped\n");
    // WNOHANG gives 0 while the child is still running and its number once it has ended, so this
    // line is the real test. Until this call the ended child keeps its process number, because
    // only its parent can clear it away.
    const pid_t ended = waitpid(slow, nullptr, WNOHANG);
    EXPECT_EQ(ended, slow) << "-stop answered while the service was still running";
    // Reached only when the check above has failed; it keeps the child from outliving the test.
    if (ended == 0) {
        kill(slow, SIGKILL);
        waitpid(slow, nullptr, 0);
    }
    // The child never deletes its file, so it can only be gone because -stop removed it.
    EXPECT_FALSE(exists("/var/run/slow.pid"));
}
