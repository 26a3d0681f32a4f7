// What the installer writes: the configuration and environment files, the init
// script text and the systemd unit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/propnames.h"
#include "config_test_util.h"
#include "install/init_script_text.h"
#include "install/install.h"
#include "install/registration.h"
#include "install/systemd_unit.h"

namespace {

// A file that can't be opened gives an empty string, just as an empty file does, so a test that
// looks for the absence of some text has to know by other means that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The newlines are dropped, and one at the very end adds no empty line: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The mask removes the file type and keeps the permission, set-id and sticky bits. A failed stat
// gives 0, which differs from the modes expected here.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Members are initialized in the order they are declared, so argv must stay above installer: the
// constructor is handed the array, and it has to be filled by then. On Linux /proc/self/exe leads
// to the running test program, so the path given as the program's name exists.
struct Installer {
    Installer() : installer(1, argv) {}
    const char* argv[2] = {"/proc/self/exe", nullptr};
    CServiceInstall installer;
};

// Expected byte for byte at the start of the configuration file, including the empty line that
// ends it; the property lines begin right after.
const char* const kConfigHeader =
    "# Kesu connection manager configuration file\n"
    "#\n"
    "#   You can change this file by hand, or\n"
    "#   use the ukesud program for better results\n"
    "#\n"
    "#   blank lines are ignored\n"
    "#\n"
    "#   anything following a '#' is treated as a comment\n"
    "#\n"
    "#   case is not important on the left-hand side\n"
    "#   properties whose descriptions end in a '?' are\n"
    "#   boolean and should be set to true or false\n"
    "# --------------------------------------------------\n"
    "\n";

// An environment without variables gives a file with exactly this text and nothing after it.
const char* const kEnvironmentHeader =
    "# Kesu connection manager environment variables\n"
    "#\n"
    "#   The entries in this file will become\n"
    "#   environment variables in the engines\n"
    "#   spawned by this service\n"
    "#\n"
    "#   blank lines are ignored\n"
    "#\n"
    "#   anything following a '#' is treated as a comment\n"
    "#\n"
    "#   letter case IS important in this file\n"
    "# --------------------------------------------------\n"
    "\n";

}  // namespace

// A value that differs from its default is written as a setting, one at its default as a comment
// that begins with "# ". Names that begin with '*' are left out, and a name the table doesn't know
// is kept, with an empty description.
TEST(WriteConfig, ColumnsDefaultsAndOrder) {
    WorkDir dir;
    Installer in;
    CServiceInstall& svc = in.installer;
    svc.values()["ServiceName"] = "sales";
    svc.values()["SockPort"] = "8090";
    svc.values()["TCPNoDelay"] = "true";  // given, but equal to its default
    svc.values()["KesuExecutable"] = "/a/rather/long/path/to/the/kesu/engine";
    svc.values()["*Daemonize"] = "false";
    svc.values()["*SleepAfterFork"] = "3";
    svc.values()["HandEdited"] = "x";  // read from an installed file, not in the table

    testing::internal::CaptureStderr();
    ASSERT_TRUE(svc.writeConfig());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Configuration written to:  sales.ini\n");

    const std::string text = slurp(dir / "sales.ini");
    ASSERT_EQ(text.rfind(kConfigHeader, 0), 0u) << text;
    std::vector<std::string> body = splitLines(text.substr(std::string(kConfigHeader).size()));
    // A visible property added to the table raises this count by one.
    ASSERT_EQ(body.size(), 57u);  // the 56 table properties that are not hidden, and HandEdited

    const char* order[] = {"AuthenticationMethod", "DisplayName", "HandEdited", "HandshakeTimeout"};
    for (size_t i = 0; i < 4; ++i) {
        // Lines are in the order of their names whether or not they are commented out, so the two
        // characters "# " are skipped before the name is cut at its first blank. HandEdited takes
        // its place among the table's names.
        std::string name = body[i].substr(body[i][0] == '#' ? 2 : 0);
        EXPECT_EQ(name.substr(0, name.find(' ')), order[i]);
    }
    for (const std::string& line : body) EXPECT_EQ(line.find("*"), std::string::npos) << line;

    // Name and value are padded to columns, and the "# " counts as part of the name. Text that is
    // too long is not cut but pushes the rest to the right: "# RequireSSLClientCertificates" has
    // 30 characters and moves its '=', and the 38 characters of the engine path leave no blank
    // before the '#'.
    const std::vector<std::string> expectedLines = {
        "SockPort                     = 8090                #port number to service",
        "# HandshakeTimeout           = 5                   #Seconds to allow for initial handshake and login attempt",
        "# TCPNoDelay                 = true                #disable TCP packet filling delay?",
        "# RequireSSLClientCertificates = false               #require SSL-client certificates?",
        "ServiceName                  = sales               #name of service",
        "KesuExecutable               = /a/rather/long/path/to/the/kesu/engine#pathname to Kesu engine",
        "HandEdited                   = x                   #",
        "# DisplayName                =                     #descriptive name",
    };
    for (const std::string& line : expectedLines)
        EXPECT_NE(std::find(body.begin(), body.end(), line), body.end()) << "missing: " << line << "\n" << text;
}

// The configuration can hold the key's passphrase, the environment the engines' passwords: both are their
// owner's alone, whatever the umask, new or replacing a file that others could read.
TEST(WriteConfig, OwnerOnlyWhetherNewOrReplaced) {
    WorkDir dir;
    Installer in;
    in.installer.values()["ServiceName"] = "svc";
    in.installer.environment()["DB_PASSWORD"] = "pa55word";
    // With a mask of 0 the system takes no permission bits away, so the 0600 below can come from
    // the writer alone. The mask belongs to the whole process, which is why the old one is put
    // back at the end.
    const mode_t mask = ::umask(0);
    for (const auto& [file, write] :
         {std::pair<std::string, bool (CServiceInstall::*)()>{"svc.ini", &CServiceInstall::writeConfig},
          {"svc.env", &CServiceInstall::writeEnvironment}}) {
        SCOPED_TRACE(file);
        testing::internal::CaptureStderr();
        ASSERT_TRUE((in.installer.*write)());
        EXPECT_EQ(modeOf(dir / file), 0600u);

        // The second pass starts from an existing file that others may read and that is longer
        // than the new text. Opening it for writing would keep its mode, so the writer has to
        // narrow that itself.
        ASSERT_EQ(::chmod((dir / file).c_str(), 0644), 0);
        writeText(dir / file, std::string(5000, 'x'));
        ASSERT_TRUE((in.installer.*write)());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(modeOf(dir / file), 0600u);
        // The pattern is 21 times 'x', a run the writers' text does not contain; finding it would
        // mean that part of the 5000 old characters is left.
        EXPECT_EQ(slurp(dir / file).find('x' + std::string(20, 'x')), std::string::npos);  // truncated
    }
    ::umask(mask);
}

TEST(WriteConfig, UnwritableFileIsReported) {
    WorkDir dir;
    Installer in;
    in.installer.values()["ServiceName"] = "svc";
    // A directory in the place of each file makes writing fail even for root, whom permission bits
    // would not stop.
    ASSERT_EQ(::mkdir((dir / "svc.ini").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "svc.env").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(in.installer.writeConfig());
    EXPECT_FALSE(in.installer.writeEnvironment());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error - can't write configuration file, \n"
              "        please check permissions for svc.ini\n"
              "Error - can't write environment file, \n"
              "        please check permissions for svc.env\n");
}

TEST(WriteEnvironment, HeaderThenSortedVariables) {
    WorkDir dir;
    Installer in;
    in.installer.values()["ServiceName"] = "svc";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(in.installer.writeEnvironment());
    EXPECT_EQ(slurp(dir / "svc.env"), kEnvironmentHeader);

    // The names keep their letter case in the file, and a value may hold '=' because the first one
    // on the line ends the name. The second write replaces the file, so the header appears once.
    in.installer.environment() = {{"KESU_KEYMAP", "Windows"}, {"kesupath", "/data"}, {"A", "x = y"}};
    ASSERT_TRUE(in.installer.writeEnvironment());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Environment written to:    svc.env\nEnvironment written to:    svc.env\n");
    EXPECT_EQ(slurp(dir / "svc.env"),
              std::string(kEnvironmentHeader) + "A = x = y\nKESU_KEYMAP = Windows\nkesupath = /data\n");
}

TEST(WriteConfig, ReadsBackToTheSameValues) {
    WorkDir dir;
    Installer in;
    CServiceInstall& svc = in.installer;
    svc.values()["ServiceName"] = "svc";
    svc.values()["SockPort"] = "9001";
    svc.values()["ImpersonateUser"] = "NamedUser(kesu)";
    svc.values()["ServerPrivateKeyPassphrase"] = "a b";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(svc.writeConfig());
    testing::internal::GetCapturedStderr();

    // The file holds values at their defaults as comments, which a reader skips, so the map has to
    // start from the table for them to be present after reading.
    propType readBack;
    for (const propDescription& row : propNames) readBack[row.propName] = row.propDefault;
    std::ifstream ini(dir / "svc.ini");
    ini >> readBack;
    for (const auto& [name, value] : svc.values()) EXPECT_EQ(readBack[name], value) << name;
}

namespace {

// The installer's gate for one command line in a fresh installer: what parseCommandLine and checkFileValues say.
struct Gate {
    Installer in;
    bool accepted = false;
    std::string err;
    // The fixed arguments name the service rt, so its files are rt.ini and rt.env. The check runs
    // while the object is built, and the installer stays in it, so a test can go on to write files
    // from the very values that were checked.
    explicit Gate(std::vector<std::string> args) {
        args.insert(args.begin(), {"ukesud", "-install", "-name=rt"});
        std::vector<const char*> argv;
        for (const std::string& a : args) argv.push_back(a.c_str());
        testing::internal::CaptureStderr();
        accepted = in.installer.checkCommandLineValues(static_cast<int>(argv.size()), argv.data());
        err = testing::internal::GetCapturedStderr();
    }
};

}  // namespace

// Every value the installer takes is read back by a start exactly as given; every other one is refused by name.
TEST(FileValues, WhatTheInstallerTakesTheStartReadsBackUnchanged) {
    using namespace std::string_literals;
    // These properties and the variable PASSWD all get the same value, so a refusal has to name
    // four places and may not stop at the first.
    const char* const properties[] = {"TrustedCAFile", "ServerPrivateKeyPassphrase", "KesuDatabase"};
    // Inner blanks, '=', quotes, backslashes and UTF-8 pass. A '#', a blank at either end and
    // control characters are refused, among them tab, escape and 0x7f. The 70000 characters are
    // more than 65536, so a reader with a line buffer of 64 KiB would fail.
    const struct {
        std::string value;
        bool accepted;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"inner  blanks and\xc2\xa0no-break", true},
        {"a=b=c", true},
        {"\"double\" and 'single' quotes", true},
        {"back\\slash\\", true},
        {"C:\\a\\path\\long\\enough\\to\\fill\\", true},  // written directly before the '#' of the description
        {"caf\xc3\xa9 \xe2\x98\x95 \xe6\x97\xa5\xe6\x9c\xac", true},
        {std::string(70000, 'v'), true},
        {"ab#cd", false},
        {"#", false},
        {" leading", false},
        {"trailing ", false},
        {"\nImpersonateUser = ServiceOwner\nImpersonateGroup = ServiceGroup", false},
        {"bar\nKESU_EVIL=1", false},
        {"a\rb", false},
        {"a\tb", false},
        {"\x1b]0;title\x07", false},
        {"del\x7f", false},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 characters so that a failure in the long case stays readable.
        SCOPED_TRACE(c.value.substr(0, 40));
        std::vector<std::string> args;
        for (const char* property : properties) args.push_back("-"s + property + "=" + c.value);
        // On the command line an empty assignment removes a variable, so the empty value is tried
        // with the properties alone.
        if (!c.value.empty()) args.push_back("PASSWD=" + c.value);
        WorkDir dir;
        Gate gate(args);
        CServiceInstall& svc = gate.in.installer;
        EXPECT_EQ(gate.accepted, c.accepted) << gate.err;
        if (!c.accepted) {
            for (const char* property : properties)
                EXPECT_NE(gate.err.find("Error - the value of "s + property +
                                        " can't be written to the configuration file: it "),
                          std::string::npos)
                    << gate.err;
            EXPECT_NE(gate.err.find("Error - the value of environment variable PASSWD can't be written to the "
                                    "environment file: it "),
                      std::string::npos)
                << gate.err;
            // A refused command line must not reach the writers, so there is nothing to read back.
            continue;
        }
        EXPECT_EQ(gate.err, "");
        testing::internal::CaptureStderr();
        // The results are kept in variables so that the capture ends before the ASSERT can leave
        // the test; gtest allows one capture of stderr at a time.
        const bool configWritten = svc.writeConfig();
        const bool environmentWritten = svc.writeEnvironment();
        const std::string writerErr = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(configWritten && environmentWritten) << writerErr;
        // Reads the files through the class a start uses, in place of the installer's own maps.
        // The name "rt" and the directory "./" lead to the two files just written.
        CKesuDConfig started;
        started.loadConfig("rt", "./");
        for (const char* property : properties) EXPECT_EQ(started[property], c.value) << property;
        // Compares the maps as a whole, so an extra variable, such as one made from a broken line,
        // fails as well as a changed one.
        EXPECT_EQ(started.m_environment, svc.environment());
    }
}

// Whatever reaches a writer, a text that would not read back to its values is not written: a line break would
// add lines of its own, "#" would cut the value, blanks at its ends would be dropped.
TEST(FileValues, WritersRefuseTextThatWouldNotReadBack) {
    // These go straight into the maps, past the check of the command line, so here the writers'
    // own check has to catch them.
    const char* const values[] = {"a\nImpersonateUser = ServiceOwner", "ab#cd", " lead", "a\rb"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        WorkDir dir;
        Installer in;
        in.installer.values()["ServiceName"] = "svc";
        in.installer.values()["TrustedCAFile"] = value;
        in.installer.environment()["PASSWD"] = value;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(in.installer.writeConfig());
        EXPECT_FALSE(in.installer.writeEnvironment());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Error - TrustedCAFile would read back from the configuration file as something else"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("Error - PASSWD would read back from the environment file as something else"),
                  std::string::npos)
            << err;
        // The text has to be judged before the file is opened for writing: a refusal leaves no
        // file behind, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(dir / "svc.ini"));
        EXPECT_FALSE(std::filesystem::exists(dir / "svc.env"));
    }
}

// Names of environment variables follow the same rules as values; a name with "=" cannot be given.
TEST(FileValues, EnvironmentNamesFollowTheSameRules) {
    // A name need not be one a shell would accept: a dot, a hyphen and UTF-8 pass. What is refused
    // would not survive the file: '#' starts a comment, and blanks at the ends are dropped.
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {
        {"PASSWD", true}, {"kesu.path-2", true}, {"caf\xc3\xa9", true}, {"A#B", false},
        {" LEAD", false}, {"TRAIL ", false}, {"A\nB", false}, {"A\x01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir;
        Gate gate({std::string(c.name) + "=value"});
        EXPECT_EQ(gate.accepted, c.accepted) << gate.err;
        if (!c.accepted) {
            // rfind from position 0 tests the start of the text, so this message has to come
            // first.
            EXPECT_EQ(gate.err.rfind("Error - the environment variable name '", 0), 0u) << gate.err;
            continue;
        }
        testing::internal::CaptureStderr();
        ASSERT_TRUE(gate.in.installer.writeEnvironment());
        testing::internal::GetCapturedStderr();
        // The map starts empty, as variables have no defaults: whatever is in it afterwards came
        // from the file.
        propType back;
        std::ifstream env(dir / "rt.env");
        env >> back;
        EXPECT_EQ(back, gate.in.installer.environment());
    }
}

TEST(DeleteConfigFiles, BothGoAndMissingOnesAreNoError) {
    WorkDir dir;
    Installer in;
    in.installer.values()["ServiceName"] = "svc";
    writeText(dir / "svc.ini", "x");
    writeText(dir / "svc.env", "y");
    writeText(dir / "other.ini", "z");
    in.installer.deleteConfigFiles();
    // The second call finds neither file and has to pass without an error. other.ini shows that
    // deletion goes by the service's name and not by the ending.
    in.installer.deleteConfigFiles();
    EXPECT_FALSE(std::filesystem::exists(dir / "svc.ini"));
    EXPECT_FALSE(std::filesystem::exists(dir / "svc.env"));
    EXPECT_TRUE(std::filesystem::exists(dir / "other.ini"));
    EXPECT_EQ(in.installer.getScriptName(), "/etc/init.d/svc");
}

namespace {

// A missing line is itself reported as a failure, so calls that drop the result are checks too.
// The first match counts, and a miss gives lines.size(), one past the last index.
size_t lineIndex(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    ADD_FAILURE() << "no line \"" << line << "\"";
    return lines.size();
}

// The run levels an LSB header line lists ("# Default-Start:     2 3 4 5").
std::vector<std::string> runLevels(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& line : lines) {
        if (line.rfind("# " + key + ":", 0) != 0) continue;
        // The 3 stands for "# " and the colon: with Default-Start, 13 characters long, the levels
        // are read from position 16 on. Reading by words skips the padding after the colon.
        std::istringstream words(line.substr(key.size() + 3));
        std::vector<std::string> levels;
        for (std::string level; words >> level;) levels.push_back(level);
        return levels;
    }
    ADD_FAILURE() << "no " << key << " line";
    return {};
}

}  // namespace

TEST(InitScriptText, FlavoursDifferOnlyWhereTheyShould) {
    // Both directories end in a slash because paths are made by joining the parts:
    // "/opt/kesu/bin/" and "ukesud", "/srv/svc/" and "sales".
    InitScriptValues v{"sales", "8090", "ukesud", "/opt/kesu/bin/", "/srv/svc/"};
    std::vector<std::string> lsb = splitLines(initScriptText(InitScriptFlavour::LSB, v));
    std::vector<std::string> rh = splitLines(initScriptText(InitScriptFlavour::Redhat, v));
    // The fixed indices below and the end of the erased range, 23, need at least that many lines.
    ASSERT_GT(lsb.size(), 23u);
    EXPECT_EQ(lsb[0], "#!/bin/bash ");
    EXPECT_EQ(lsb[12], "### BEGIN INIT INFO");
    EXPECT_EQ(lsb[13], "# Provides:          ukesud_8090");
    EXPECT_EQ(lsb[21], "### END INIT INFO");
    lineIndex(lsb, "     /opt/kesu/bin/ukesud -stop /srv/svc/sales");
    lineIndex(lsb, "         /opt/kesu/bin/ukesud -status /srv/svc/sales");

    // The Red Hat script is the LSB one without the INIT INFO block and with six lines changed (restart's two:
    // the check before the library is read, and the action).
    std::vector<std::string> expected = lsb;
    expected[2] = "# /etc/rc.d/init.d/sales";
    expected[lineIndex(lsb, ". /lib/lsb/init-functions")] = ". /etc/rc.d/init.d/functions";
    expected[lineIndex(lsb, "    if start_daemon /opt/kesu/bin/ukesud /srv/svc/sales; then")] =
        "    if daemon /opt/kesu/bin/ukesud /srv/svc/sales; then";
    lineIndex(lsb, "    restart|force-reload)");
    EXPECT_EQ(std::count(lsb.begin(), lsb.end(), "    restart|force-reload)"), 2);
    // The label occurs twice, and lineIndex would find just the first. Nothing has been erased
    // yet, so an index in lsb is still the same line in expected.
    for (size_t i = 0; i < lsb.size(); ++i)
        if (lsb[i] == "    restart|force-reload)") expected[i] = "    restart)";
    expected[lineIndex(lsb, "     *)")] = "         *)";
    // This comes last, since it shifts the lines behind it. Indices 12 to 22 go, 11 lines: the
    // block from its BEGIN at 12 to its END at 21, and the line after it.
    expected.erase(expected.begin() + 12, expected.begin() + 23);
    EXPECT_EQ(rh, expected);
}

// Every run level either starts or stops the service: a level in both lists gets an S and a K link.
TEST(InitScriptText, LsbRunLevelsToStartAndStopAreDisjoint) {
    std::vector<std::string> lsb =
        splitLines(initScriptText(InitScriptFlavour::LSB, {"sales", "8090", "ukesud", "/opt/kesu/bin/", "/srv/"}));
    const std::vector<std::string> start = runLevels(lsb, "Default-Start");
    const std::vector<std::string> stop = runLevels(lsb, "Default-Stop");
    // Levels 2 to 5 are the multi-user ones; 0, 1 and 6 are halt, single user and reboot, where
    // the service has to be stopped.
    EXPECT_EQ(start, (std::vector<std::string>{"2", "3", "4", "5"}));
    EXPECT_EQ(stop, (std::vector<std::string>{"0", "1", "6"}));
    for (const std::string& level : start)
        EXPECT_EQ(std::count(stop.begin(), stop.end(), level), 0) << "run level " << level << " in both";
}

namespace {

// What bash makes of `command` (run without a shell of ours in between).
std::string bashOutput(const std::string& command) {
    int out[2];
    if (pipe(out) != 0) return "<no pipe>";
    const pid_t child = fork();
    if (child == 0) {
        // bash writes to descriptor 1, which from here on is the pipe. The two original
        // descriptors are then closed, as the copy is enough.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
        // child copied from the test program and that would otherwise run or appear twice.
        _exit(127);
    }
    // The parent has to close its own writing end, or the read loop would never see the end of the
    // output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Everything is read before the child is waited for: one that writes more than the pipe holds
    // would block, and waiting first would then never end.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // Collects the child so that no zombie remains. Its exit status is not looked at, so a failed
    // command shows only in the text it returned.
    waitpid(child, nullptr, 0);
    return text;
}

}  // namespace

// Each word comes back from the shell as it went in, also after a second reading (the Red Hat daemon function).
TEST(InitScriptText, ShellWordsReadBackUnchanged) {
    // A plain word stays bare, and others go into single quotes. With a single quote inside, the
    // word goes into double quotes if nothing else in it is special there; otherwise the quote is
    // written as '\'', which closes the quotes, adds an escaped one and opens them again. An empty
    // word needs '' or it would vanish from the command line.
    struct Case {
        std::string word, quoted;
    } const cases[] = {
        {"/opt/kesu/bin/ukesud", "/opt/kesu/bin/ukesud"},
        {"/srv/a;touch /tmp/x;/sales", "'/srv/a;touch /tmp/x;/sales'"},
        {"/srv/kesu services/sales", "'/srv/kesu services/sales'"},
        {"/srv/it's/s", "\"/srv/it's/s\""},
        {"/srv/it's $(id)`id` \\ \"q\"/s", "'/srv/it'\\''s $(id)`id` \\ \"q\"/s'"},
        {"/srv/~x/*/?/[a]/{b,c}/!/#/&/|/>/s", "'/srv/~x/*/?/[a]/{b,c}/!/#/&/|/>/s'"},
        {"", "''"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shellWord(c.word), c.quoted);
        // printf '%s' adds no newline, so the output can be compared as it is.
        EXPECT_EQ(bashOutput("printf '%s' " + shellWord(c.word)), c.word);
        // Quoted twice, the word loses one layer in this reading and must come out quoted once,
        // ready for a second reading.
        EXPECT_EQ(bashOutput("printf '%s' " + shellWord(shellWord(c.word))), shellWord(c.word));
    }
}

TEST(InitScriptText, PathsOnCommandLinesAreQuoted) {
    InitScriptValues v{"sales", "8090", "ukesud", "/opt/my kesu/", "/srv/a;touch /tmp/x;/"};
    std::vector<std::string> lsb = splitLines(initScriptText(InitScriptFlavour::LSB, v));
    std::vector<std::string> rh = splitLines(initScriptText(InitScriptFlavour::Redhat, v));
    // In a comment line the path stands unquoted, as the shell doesn't interpret it there.
    EXPECT_EQ(lsb[8], "# config:      /srv/a;touch /tmp/x;/sales.ini");
    // Directory and name are joined first and quoted as one word, so the ';' cannot end the
    // command and the blank cannot split the path.
    const std::string program = "'/opt/my kesu/ukesud'", service = "'/srv/a;touch /tmp/x;/sales'";
    for (const std::string& line : {"    if start_daemon " + program + " " + service + "; then",
                                    "     " + program + " -stop " + service,
                                    "         " + program + " -status " + service,
                                    "    if " + program + " -status " + service + " >/dev/null 2>&1; then",
                                    "    " + program + " -status " + service + " >/dev/null 2>&1"}) {
        lineIndex(lsb, line);
        // The start line is the one that differs between the flavours, so it is left out here and
        // checked for Red Hat below.
        if (line.find("start_daemon") == std::string::npos) lineIndex(rh, line);
    }
    // The daemon function has the shell read its arguments a second time, so a word that is
    // already in single quotes is put into double quotes as well.
    lineIndex(rh, "    if daemon \"'/opt/my kesu/ukesud'\" \"'/srv/a;touch /tmp/x;/sales'\"; then");
}

TEST(SystemdUnit, RunsTheScriptsCommandsAndQuotesWhatSystemdWouldExpand) {
    EXPECT_EQ(systemdUnitPath("sales"), "/etc/systemd/system/sales.service");
    // The whole text is compared, so a changed or added directive has to be entered here too. With
    // Type=forking systemd takes the service as started when the first process exits and finds the
    // main one through PIDFile, whose name is made from the service's. KillMode=process makes a
    // stop signal the main process alone and leaves its children running.
    const std::string plain = systemdUnitText("sales", "8090", "/opt/kesu/bin/ukesud", "/srv/svc/sales");
    EXPECT_EQ(plain,
              "[Unit]\n"
              "Description=Kesu Connection Manager servicing port 8090\n"
              "After=local-fs.target network.target\n"
              "\n"
              "[Service]\n"
              "Type=forking\n"
              "PIDFile=/run/sales.pid\n"
              "ExecStart=/opt/kesu/bin/ukesud /srv/svc/sales\n"
              "ExecStop=/opt/kesu/bin/ukesud -stop /srv/svc/sales\n"
              "ExecReload=/opt/kesu/bin/ukesud -reload /srv/svc/sales\n"
              "KillMode=process\n"
              "Restart=on-failure\n"
              "RestartSec=5s\n"
              "ProtectSystem=yes\n"
              "ProtectKernelTunables=yes\n"
              "ProtectKernelModules=yes\n"
              "ProtectControlGroups=yes\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    // In a unit '%' starts a specifier and '$' a variable of the command line, so each is doubled;
    // a backslash and a double quote get a backslash in front. Thus 8%d becomes 8%%d, and the
    // whole path goes into double quotes.
    const std::string odd = systemdUnitText("s", "8%d", "/opt/my kesu/ukesud", "/srv/100%$HOME\\x\"/s");
    EXPECT_NE(odd.find("Description=Kesu Connection Manager servicing port 8%%d\n"), std::string::npos) << odd;
    EXPECT_NE(odd.find("ExecStart=\"/opt/my kesu/ukesud\" \"/srv/100%%$$HOME\\\\x\\\"/s\"\n"), std::string::npos)
        << odd;
}

// The directory an installed service lives in is read back from the script the installer wrote, in either flavour
// and for any directory, and from nothing else.
TEST(Registration, TheInitScriptNamesTheServicesDirectory) {
    // The directories are a plain one, one with characters the shell treats specially, and the
    // root, where the slash is all there is before the service's name.
    for (const std::string dir : {"/srv/kesu/", "/srv/it's $(x) here/", "/"}) {
        for (InitScriptFlavour flavour : {InitScriptFlavour::LSB, InitScriptFlavour::Redhat}) {
            SCOPED_TRACE(dir);
            const std::string text = initScriptText(flavour, {"sales", "8090", "ukesud", "/opt/kesu/bin/", dir});
            EXPECT_EQ(directoryInInitScript(text, "sales"), dir);
            // "sale" is the beginning of "sales", so a comparison that stops at the end of the
            // shorter name would take the wrong script.
            EXPECT_EQ(directoryInInitScript(text, "sale"), std::nullopt) << "another service's script";
        }
    }
    EXPECT_EQ(directoryInInitScript("#!/bin/sh\n# config:      /srv/sales.ini\n", "sales"), std::nullopt)
        << "a script of another program";
    // The description line is there this time, so the relative path alone can be the cause of the
    // refusal.
    EXPECT_EQ(directoryInInitScript("#!/bin/sh\n# description: Kesu Connection Manager\\\n"
                                    "# config:      srv/sales.ini\n",
                                    "sales"),
              std::nullopt)
        << "a relative directory";
    // The path is absolute here and the description fits, but the echo ends the opening comment
    // lines, and a config line after it does not count.
    EXPECT_EQ(directoryInInitScript("#!/bin/sh\n# description: Kesu Connection Manager\\\necho\n"
                                    "# config:      /srv/sales.ini\n",
                                    "sales"),
              std::nullopt)
        << "a line among the commands";
}
