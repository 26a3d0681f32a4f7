// Logins end to end: each authentication method against sandbox accounts and password files, and what the
// engine finds when it starts (arguments, environment, identity, mask, directory, descriptors), read from the
// demo engine's own report.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine_login.h"
#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// Days since 1 January 1970 in UTC, the unit of the date fields in /etc/shadow. The division drops
// the time of day: 86399 seconds give day 0, 86400 give day 1.
long today() { return static_cast<long>(time(nullptr) / 86400); }

// The password behind the accounts added here and behind the hashes written out in the password
// files below. Those hashes are fixed text, so changing this value means making new ones for every
// entry that is expected to log in.
constexpr const char* kSecret = "Secret#42";

}  // namespace

// Builds accounts whose shadow dates sit on either side of each limit, starts one service that
// checks logins against them, then runs a table of logins. Accepted logins are checked further
// through the engine's report, and the service log is read once at the end for the reasons that
// clients are not given.
TEST(AuthEngine, OsUserAccountsAndShadowDates) {
    const long day = today();
    // The expiry day itself still counts as valid: an account that expires today gets in, one that
    // expired yesterday (day - 1) does not.
    addUser("exptoday", 2201, kSecret);
    setShadowDays("exptoday", "19000", "", "", std::to_string(day));
    addUser("expyday", 2202, kSecret);
    setShadowDays("expyday", "19000", "", "", std::to_string(day - 1));
    // The password is 100 days old with a maximum of 90 and 5 days of grace. 90 + 5 = 95 is behind
    // it, so even a change of password is no longer possible, and the refusal differs from that of
    // agedgrace.
    addUser("agedout", 2203, kSecret);
    setShadowDays("agedout", std::to_string(day - 100), "90", "5", "");
    // Same age, but 90 + 10 = 100 days are not yet exceeded: past the maximum age, still within
    // the grace period.
    addUser("agedgrace", 2204, kSecret);
    setShadowDays("agedgrace", std::to_string(day - 100), "90", "10", "");
    // With the inactivity field empty the grace period has no end, so even 1000 days give the
    // plain maximum-age refusal and not the one agedout gets.
    addUser("agednoinact", 2205, kSecret);
    setShadowDays("agednoinact", std::to_string(day - 1000), "90", "", "");
    // A last-change day of 0 asks for a new password at the next login. Counted as a date it would
    // also be far past 90 + 5 days; the expected answer shows that the request for a change wins
    // over the age limits.
    addUser("agedzero", 2206, kSecret);
    setShadowDays("agedzero", "0", "90", "5", "");
    addUser("mustchange", 2212, kSecret);
    setShadowDays("mustchange", "0", "", "", "");
    // Exactly as old as the maximum allows: 90 days against 90 is still accepted, so only an age
    // above the maximum counts as expired.
    addUser("agesoon", 2213, kSecret);
    setShadowDays("agesoon", std::to_string(day - 90), "90", "", "");
    const std::string longName = "abcdefghijklmnopqrstu";  // 21 bytes: no NUL in the field
    ASSERT_EQ(longName.size(), 21u);
    addUser(longName, 2207, kSecret);
    addUser("locked", 2208, kSecret);
    // A password field holding the hash itself, with no shadow entry and so no date checks.
    const RunResult hash = run({"openssl", "passwd", "-6", "-stdin"}, std::string(kSecret) + "\n");
    ASSERT_TRUE(hash.ok());
    // openssl ends its output with a newline. It is cut off here, since inside the entry it would
    // split the account over two lines.
    appendFile("/etc/passwd", "direct:" + hash.out.substr(0, hash.out.find('\n')) + ":2209:2209::/:/bin/sh\n");
    // The x refers to the shadow file, where no line is added for this name, so there is no hash
    // to compare with.
    appendFile("/etc/passwd", "noshadow:x:2210:2210::/:/bin/sh\n");
    // An NIS+ entry is looked up under the account's own identity, which may not read the local shadow file.
    appendFile("/etc/passwd", "nisuser:*NP*:2211:2211::/:/bin/sh\n");
    std::string shadow = readFile("/etc/shadow");
    // Searching with the newline in front keeps a longer name that ends in "locked" from matching.
    const size_t at = shadow.find("\nlocked:");
    ASSERT_NE(at, std::string::npos);
    // "\nlocked:" is 8 characters long, so at + 8 is the first character of the hash. A '!' put
    // there makes a hash that no password matches, which is how an account is locked. The right
    // password must therefore get the same answer as a wrong one.
    shadow.insert(at + 8, 1, '!');
    writeFile("/etc/shadow", shadow, 0640);

    Started s(Settings{{"AuthenticationMethod", "OS-User"}, {"ImpersonateUser", "<unset>"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();

    // A client without the password learns nothing: an unknown name, an entry it cannot check and an
    // account in any state all get the wrong password's answer; the state is told only with the password.
    const std::string noMatch = "Given password doesn't match account's password";
    const std::string pastMax = "Password expired (past its maximum age)";
    const std::string mustChange = "Password expired (must be changed)";
    // Rows pair a right password with a wrong one where the account's state has its own message:
    // the state may show in the first answer only. "ALICE" shows that names are compared with
    // regard to case.
    const struct {
        std::string user;
        std::string password;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {kAlice.name, kAlice.password, ""},
        {kAlice.name, "wrong", noMatch},
        {kAlice.name, "", noMatch},
        {"nosuchuser", "x", noMatch},
        {"ALICE", kAlice.password, noMatch},
        {"exptoday", kSecret, ""},
        {"expyday", kSecret, "Password expired (account expired)"},
        {"expyday", "wrong", noMatch},
        {"agedout", kSecret, "Password expired (failed to change password"},
        {"agedout", "wrong", noMatch},
        {"agedgrace", kSecret, pastMax},
        {"agednoinact", kSecret, pastMax},
        {"agednoinact", "wrong", noMatch},
        {"agesoon", kSecret, ""},
        {"agedzero", kSecret, mustChange},
        {"mustchange", kSecret, mustChange},
        {"mustchange", "wrong", noMatch},
        {longName, kSecret, ""},
        {"locked", kSecret, noMatch},
        {"direct", kSecret, ""},
        {"direct", "wrong", noMatch},
        {"noshadow", kSecret, noMatch},
        {"nisuser", kSecret, noMatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        const LoginOutcome out = login(s.svc.port(), c.user, c.password);
        EXPECT_EQ(out.accepted, c.refusal.empty());
        EXPECT_EQ(out.refusal, c.refusal);
        // A refused login has no engine and so no report to look at.
        if (!out.accepted) continue;
        ASSERT_TRUE(out.engineSpoke()) << out.reportText;
        // The engine runs as the account that logged in, with its groups, for good.
        const passwd* pw = getpwnam(c.user.c_str());
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(out.report.greeting, "Hello " + c.user + ", this is the ukesud demo engine");
        EXPECT_EQ(out.report.uid, ids(pw->pw_uid));
        EXPECT_EQ(out.report.gid, ids(pw->pw_gid));
        EXPECT_EQ(out.report.groups, accountGroups(c.user.c_str()));
        // The service checked the password itself, so the engine is handed a marker in place of
        // the password. With KesuUser below, the same field reads "password".
        EXPECT_EQ(out.report.sysuidp, "launch-marker pid-match");
    }

    // The service log keeps the precise reasons.
    const std::string log = s.svc.serviceLogText();
    for (const char* reason : {"Can't find a password entry for this user name\n",
                               "Can't find a shadow password entry for this user name\n",
                               "Can't find an NIS+ password entry for this user name\n"})
        EXPECT_TRUE(contains(log, reason)) << reason;
    EXPECT_TRUE(contains(log, "pwd and shadow entry found for user alice\n"));
    EXPECT_TRUE(contains(log, "pwd and shadow entry found for user " + longName + "\n"));
    for (const char* secret : {kAlice.password, kSecret}) EXPECT_FALSE(contains(log, secret)) << secret;
}

TEST(AuthEngine, PasswordFile) {
    Service svc("htsvc");
    const std::string file = svc.dir().path() + "/users.pw";
    // One entry for each hash format, then lines that must not let anyone in: a carriage return
    // left on the hash, a commented-out entry, a line without a colon, a password in clear text
    // and an empty one. "alicex" is there so that a login as "alice" would show a match on only
    // part of a name. "sha" appears twice, which must not stop its login, and "last" has no
    // newline after it.
    writeFile(file,
              "# users of the demo service\n"
              "sha:$6$saltsalt$m12xo7vxYO1sUd95vsX3JydxHcFIm04IpahKtC3prEWwlXhL0SYhbSoXxKd5fjYSqqj0.4pdUiqMixUE4rK5G/\n"
              "bc:$2y$05$abcdefghijklmnopqrstuuiKwJMqu5nhBZ.u4lUVDkkI3ogPU4AY2\n"
              "apr:$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.\n"
              "yes:$y$j9T$abcdefghijklmnop$h2igNBsvvME/COOboozCH15W/WzyHuvnLmvGzPP/gf7\n"
              "des:abu31cYvczOB.\n"
              "crlf:$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.\r\n"
              "#hidden:$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.\n"
              "alicex:$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.\n"
              "nocolon\n"
              "plain:Secret#42\n"
              "empty:\n"
              "sha:$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.\n"
              "last:$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.");
    // The method's name is in lower case here and in mixed case in the test of file permissions
    // below; both spellings must work.
    svc.set("AuthenticationMethod", "ht-user(" + file + ")");
    ASSERT_TRUE(svc.start()) << svc.stderrText();

    // Whether a name is in the file is nobody's business but the service log's, and no answer names the file.
    const std::string noMatch = "Incorrect password";
    // An unknown name, an unusable entry and a wrong password share one answer. "plain" given its
    // own text is refused, since the field is only ever taken as a hash, and "empty" shows that an
    // empty field does not stand for an empty password.
    const struct {
        std::string user;
        std::string password;
        std::string refusal;
    } cases[] = {
        {"sha", kSecret, ""},
        {"sha", "Secret#43", noMatch},
        {"bc", kSecret, ""},
        {"bc", "secret#42", noMatch},
        {"apr", kSecret, ""},
        {"apr", "wrong", noMatch},
        {"yes", kSecret, ""},
        {"des", kSecret, ""},
        {"last", kSecret, ""},
        {"crlf", kSecret, noMatch},
        {"hidden", kSecret, noMatch},
        {"#hidden", kSecret, noMatch},
        {"alice", kSecret, noMatch},
        {"APR", kSecret, noMatch},
        {"nocolon", kSecret, noMatch},
        {"plain", kSecret, noMatch},
        {"empty", "", noMatch},
        {"", "", noMatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        const LoginOutcome out = login(svc.port(), c.user, c.password);
        EXPECT_EQ(out.accepted, c.refusal.empty());
        EXPECT_EQ(out.refusal, c.refusal);
        if (!out.accepted) continue;
        ASSERT_TRUE(out.engineSpoke()) << out.reportText;
        EXPECT_EQ(out.report.sysuidp, "launch-marker pid-match");
        EXPECT_EQ(out.report.uid, ids(0));  // ServiceOwner
    }

    // The file is read afresh for every login.
    ASSERT_EQ(unlink(file.c_str()), 0);
    // The service has not been restarted, so this failure comes from opening the file at login.
    // The client's text leaves out the path, which the log line checked below includes.
    EXPECT_EQ(login(svc.port(), "sha", kSecret).refusal, "Can't open HTPasswd file");

    const std::string log = svc.serviceLogText();
    for (const std::string& reason : {"User not found in HTPasswd file " + file + "\n",
                                      "Password missing from HTPasswd file " + file + "\n",
                                      "Can't open HTPasswd file " + file + "\n"})
        EXPECT_TRUE(contains(log, reason)) << reason << log;
    // The secret also stands in clear text in the "plain" entry, so this covers lines of the file
    // as well as what clients typed.
    EXPECT_FALSE(contains(log, kSecret));
}

// With the default settings the service accepts any name and password and passes the password on
// through $SYSUIDP for the engine to judge. That is why a name without an account gets in too.
TEST(AuthEngine, KesuUserLeavesTheCheckToTheEngine) {
    Started s(Settings{});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();
    for (const std::string user : {"nosuchuser", "alice"}) {
        const LoginOutcome out = login(s.svc.port(), user, "whatever");
        ASSERT_TRUE(out.accepted) << out.refusal;
        ASSERT_TRUE(out.engineSpoke());
        EXPECT_EQ(out.report.sysuidp, "password");
        EXPECT_TRUE(std::count(out.report.env.begin(), out.report.env.end(), "$SYSUIDP=<hidden>"));
    }
    // A typed password may not pose as the marker of a login the service checked itself.
    const LoginOutcome forged = login(s.svc.port(), "alice", "\x01\x02" "12345");
    // The two control characters open the launch marker. The literal above is written in two parts
    // because a hex escape takes in every hex digit after it: "\x0212345" would be read as one
    // character.
    EXPECT_FALSE(forged.accepted);
    EXPECT_EQ(forged.refusal, "Password may not begin with control characters");
    EXPECT_FALSE(contains(s.svc.serviceLogText(), "whatever"));
}

TEST(AuthEngine, WorkedExampleArgumentsEnvironmentDirectoryAndDescriptors) {
    addUser("clerk1", 2301, kSecret);
    Service svc("examplesvc");
    svc.set("AuthenticationMethod", "OS-User");
    svc.config().erase("ImpersonateUser");
    svc.dir().writeEnv({{"KESUPATH", "/data"}});
    ASSERT_TRUE(svc.start()) << svc.stderrText();

    const std::string startup = kesu::startupRecord("ACC", "", "MENU", "");
    const LoginOutcome out = login(svc.port(), "clerk1", kSecret, startup);
    ASSERT_TRUE(out.accepted) << out.refusal;
    ASSERT_TRUE(out.engineSpoke()) << out.reportText;
    const EngineReport& r = out.report;

    // Only the standard streams and the connection reach the engine.
    std::vector<int> fds;
    for (const auto& [fd, target] : r.fds) fds.push_back(fd);
    ASSERT_EQ(fds.size(), 4u) << out.reportText;
    EXPECT_EQ(std::vector<int>(fds.begin(), fds.begin() + 3), (std::vector<int>{0, 1, 2}));
    const int conn = fds[3];
    EXPECT_TRUE(r.fds.at(conn).starts_with("socket:")) << r.fds.at(conn);

    EXPECT_EQ(r.args, (std::vector<std::string>{engine(), "-f=" + std::to_string(conn), "-ap=ACC", "-type=MENU"}));
    EXPECT_EQ(r.env, (std::vector<std::string>{"$SSL_TYPE=P", "$SYSUID=clerk1", "$SYSUIDP=<hidden>", "KESUPATH=/data"}));
    EXPECT_EQ(r.sysuidp, "launch-marker pid-match");
    EXPECT_EQ(r.cwd, svc.dir().path());
    EXPECT_EQ(r.uid, ids(2301));

    // The service log shows both lists, never the marker.
    const std::string log = svc.serviceLogText();
    const std::string expected = "Environment\n\t$SSL_TYPE=P\n\t$SYSUID=clerk1\n\t$SYSUIDP\n\tKESUPATH=********\n\"" +
                                 engine() + "\"\n\"-f=" + std::to_string(conn) +
                                 "\"\n\"-ap=ACC\"\n\"-type=MENU\"\n<null>\n";
    EXPECT_TRUE(contains(log, expected)) << log;
    EXPECT_FALSE(contains(log, "\x01\x02"));

    // The connection is the engine's: it echoes.
    kesu::Connection again("127.0.0.1", svc.port(), 10);
    const kesu::LoginBlock block = kesu::buildLoginBlock({"clerk1", kSecret, "h", "-odbc_server", 0, 0});
    ASSERT_TRUE(again.sendAll(block.data(), block.size()));
    ASSERT_TRUE(again.readVerdict().accepted);
    const EngineReport odbc = parseReport(readReport(again));
    EXPECT_EQ(odbc.args, (std::vector<std::string>{engine(), odbc.args.at(1), "-odbc_server"}));
    ASSERT_TRUE(again.sendAll("ping\n"));
    char echo[5] = {};
    ASSERT_TRUE(again.recvExact(echo, sizeof echo));
    EXPECT_EQ(std::string(echo, 5), "ping\n");
}

TEST(AuthEngine, SecuredLoginHandsOverAPlainConnection) {
    Started s(Settings{{"SSLMode", "Optional"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();
    const LoginOutcome out = login(s.svc.port(), "alice", "pw", "", 'S');
    ASSERT_TRUE(out.accepted) << out.refusal;
    ASSERT_TRUE(out.engineSpoke()) << out.reportText;
    // The first variable in the sorted list; a login that is not secured gives P, as in the worked
    // example above.
    EXPECT_EQ(out.report.env.front(), "$SSL_TYPE=S");
}

// The value is read like a C integer: 022 is octal, 0x12 is hexadecimal and 18 is decimal, and all
// three are the same mask, 0022. Without a setting the engine gets 0022 as well.
TEST(AuthEngine, FileCreationMask) {
    const struct {
        const char* value;
        const char* mask;
    } cases[] = {
        {"022", "0022"}, {"0x12", "0022"}, {"18", "0022"}, {"077", "0077"}, {"<unset>", "0022"},
    };
    // The service inherits this process's mask, so it is set to a known value for the whole table
    // whatever the test was started with.
    const mode_t own = umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Started s(Settings{{"Umask", c.value}});
        ASSERT_TRUE(s.ok) << s.svc.stderrText();
        const LoginOutcome out = login(s.svc.port(), "alice", "pw");
        ASSERT_TRUE(out.engineSpoke()) << out.reportText;
        EXPECT_EQ(out.report.umask, c.mask);
    }
    // The mask belongs to the whole process; tests that run later get back the one they would have
    // had.
    umask(own);
    // A mask that is no number used to hand the engines a mask of 0.
    Started junk(Settings{{"Umask", "junk"}});
    EXPECT_FALSE(junk.ok);
    EXPECT_NE(junk.svc.stderrText().find("Error - Umask (junk) must be a file creation mask"), std::string::npos)
        << junk.svc.stderrText();
}

TEST(AuthEngine, EngineInTheConnectionProcessOutlivesTheHandshakeAlarm) {
    Started s(Settings{{"*DontForkEngine", "TRUE"}, {"HandshakeTimeout", "1"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();
    kesu::Connection conn("127.0.0.1", s.svc.port(), 10);
    const kesu::LoginBlock block = kesu::buildLoginBlock({"alice", "pw", "h", "", 0, 0});
    ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
    ASSERT_TRUE(conn.readVerdict().accepted);
    // The alarm was set at the accept, before the verdict: its time has passed a second after the verdict.
    const auto alarmPassed = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    const EngineReport r = parseReport(readReport(conn));
    EXPECT_EQ(r.sysuidp, "password");
    std::this_thread::sleep_until(alarmPassed);
    ASSERT_TRUE(conn.sendAll("still here\n"));
    char echo[11] = {};
    ASSERT_TRUE(conn.recvExact(echo, sizeof echo));
    EXPECT_EQ(std::string(echo, sizeof echo), "still here\n");
}

// "*SleepAfterFork" holds the engine's process before its exec, for a debugger: that process alone shows the
// sleep in its title, and the connection process is gone meanwhile (a process sharing its memory would write
// the title over the connection process's own and hold it for the whole sleep).
TEST(AuthEngine, SleepAfterForkHoldsOnlyTheEngineProcess) {
    Started s(Settings{{"*SleepAfterFork", "3"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();
    kesu::Connection conn("127.0.0.1", s.svc.port(), 10);
    const kesu::LoginBlock block = kesu::buildLoginBlock({"alice", "pw", "h", "", 0, 0});
    ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
    ASSERT_TRUE(conn.readVerdict().accepted);
    const std::string sleeping = "(port " + std::to_string(s.svc.port()) + ")engine sleeping";
    ASSERT_TRUE(waitFor([&] { return !processesMatching(sleeping).empty(); })) << s.svc.stderrText();
    EXPECT_TRUE(waitFor([&] { return childrenOf(s.svc.pid()).empty(); }, 2s));
    EXPECT_EQ(processesMatching(sleeping).size(), 1u);
    EXPECT_TRUE(contains(s.svc.stderrText(), " sleeping\n")) << s.svc.stderrText();
    // After the sleep the engine takes the connection as ever, and its start's lines are in the log.
    const EngineReport r = parseReport(readReport(conn));
    EXPECT_EQ(r.sysuidp, "password");
    EXPECT_TRUE(contains(s.svc.serviceLogText(), "\"-f=")) << s.svc.serviceLogText();
}

TEST(AuthEngine, RelativeEngineSleepLineAndFailedExec) {
    Service svc("execsvc");
    const std::string copy = svc.dir().path() + "/engine";
    // A copy of its own lets the test delete the engine later without touching the one other tests
    // use.
    writeFile(copy, readFile(engine()), 0755);
    svc.set("KesuExecutable", "engine");  // resolved against the service directory
    svc.set("*SleepAfterFork", "junk");
    ASSERT_TRUE(svc.start()) << svc.stderrText();

    const LoginOutcome out = login(svc.port(), "alice", "pw");
    ASSERT_TRUE(out.engineSpoke()) << out.reportText;
    // The engine sees its name as configured, not the path it was resolved to.
    EXPECT_EQ(out.report.args.at(0), "engine");
    EXPECT_EQ(out.report.cwd, svc.dir().path());
    // A sleep value that is no number still announces the pause, then does not wait.
    EXPECT_TRUE(contains(svc.stderrText(), " sleeping\n")) << svc.stderrText();

    // Removed only now, with the service already running, so the loss shows at exec during a login
    // and not at startup.
    ASSERT_EQ(unlink(copy.c_str()), 0);
    kesu::Connection conn("127.0.0.1", svc.port(), 10);
    const kesu::LoginBlock block = kesu::buildLoginBlock({"alice", "pw", "h", "", 0, 0});
    ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
    ASSERT_TRUE(conn.readVerdict().accepted);
    // The verdict goes out before the exec is tried, so the client is accepted and then finds the
    // connection closed without a byte from an engine.
    EXPECT_EQ(conn.recvAll(), "");
    // The engine's process reports the failed exec back: its lines follow the argument vector, in order.
    EXPECT_TRUE(waitFor([&] {
        // The client can see the close before these lines are in the log, so the check is repeated
        // until they appear.
        return contains(svc.serviceLogText(),
                        "<null>\nengine NOT executable\nunable to start engine: No such file or directory\n");
    })) << svc.serviceLogText();

    // The same lines when the connection's process is to become the engine itself.
    writeFile(copy, readFile(engine()), 0755);
    Started inPlace(Settings{{"*DontForkEngine", "true"}, {"KesuExecutable", copy}}, "execsvc2");
    ASSERT_TRUE(inPlace.ok) << inPlace.svc.stderrText();
    // As before, the engine goes once the service is up. This service was given the full path, so
    // that is the name its log line must show.
    ASSERT_EQ(unlink(copy.c_str()), 0);
    kesu::Connection again("127.0.0.1", inPlace.svc.port(), 10);
    ASSERT_TRUE(again.sendAll(block.data(), block.size()));
    ASSERT_TRUE(again.readVerdict().accepted);
    EXPECT_EQ(again.recvAll(), "");
    EXPECT_TRUE(waitFor([&] {
        return contains(inPlace.svc.serviceLogText(),
                        "<null>\n" + copy + " NOT executable\nunable to start engine: No such file or directory\n");
    })) << inPlace.svc.serviceLogText();
}

TEST(AuthEngine, LoginClientShowsAWholeOsUserLogin) {
    Started s(Settings{{"AuthenticationMethod", "OS-User"}, {"ImpersonateUser", "<unset>"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();
    const std::vector<std::string> argv = {bin("ukesu-login"), "127.0.0.1", std::to_string(s.svc.port()), "alice"};
    // The password travels in the environment and not among the arguments. Standard input goes to
    // the engine once logged in, so its echo must follow the report's END line.
    const RunResult ok = run(argv, "echo me\n", 20, {{"UKESU_PASSWORD", kAlice.password}});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_TRUE(ok.out.starts_with("Hello alice, this is the ukesud demo engine\n")) << ok.out;
    EXPECT_TRUE(contains(ok.out, "\nUID " + ids(kAlice.uid) + "\n")) << ok.out;
    EXPECT_TRUE(ok.out.ends_with("END\necho me\n")) << ok.out;

    // The same command with only the password changed: the refusal must give exit code 1 and the
    // service's text on standard error.
    const RunResult refused = run(argv, "", 20, {{"UKESU_PASSWORD", "wrong"}});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "Given password doesn't match account's password")) << refused.err;
}

// A password file that someone besides root and the service's owner can change, directly or through a directory
// above it, is not trusted: anyone could add an account to it.
TEST(AuthEngine, PasswordFileOthersCanChangeIsRefused) {
    ServiceDir base("pwtrust");
    const std::string dir = base.path() + "/d";
    const std::string file = dir + "/users.pw";
    const std::string open = base.path() + "/open";
    const std::string entry = "apr:$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.\n";
    // Rebuilds the directory and file from nothing for each case, so no owner, mode or link is
    // carried over. The mode is set with chmod at the end because mkdir's is reduced by the
    // process's mask.
    auto layout = [&](mode_t dirMode, uid_t dirOwner, mode_t fileMode, uid_t fileOwner) {
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(open);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        writeFile(file, entry, fileMode);
        ASSERT_EQ(chown(file.c_str(), fileOwner, fileOwner), 0);
        ASSERT_EQ(chown(dir.c_str(), dirOwner, dirOwner), 0);
        ASSERT_EQ(chmod(dir.c_str(), dirMode), 0);
    };
    Service svc("pwtrustsvc");
    svc.set("AuthenticationMethod", "HT-User(" + file + ")");
    // The service starts with an arrangement it accepts and keeps running through all the cases,
    // so each refusal below is decided at login.
    layout(0755, 0, 0600, 0);
    ASSERT_TRUE(svc.start()) << svc.stderrText();

    const std::string refusing = "Refusing HTPasswd file " + file + ": ";
    // The first and last rows are the accepted ones. In a sticky directory, users cannot rename or
    // delete a file that belongs to someone else, so being writable by all does not let them
    // replace this one. The expected texts spell out 2001, which has to stay equal to kAlice.uid.
    const struct {
        const char* name;
        mode_t dirMode;
        uid_t dirOwner;
        mode_t fileMode;
        uid_t fileOwner;
        std::string logLine;  // empty: the login is accepted
    } cases[] = {
        {"root's, readable by all", 0755, 0, 0644, 0, ""},
        {"writable by all", 0755, 0, 0666, 0, refusing + "it is writable by group or others"},
        {"writable by its group", 0755, 0, 0660, 0, refusing + "it is writable by group or others"},
        {"owned by another user", 0755, 0, 0600, kAlice.uid,
         refusing + "it is owned by user ID 2001, neither root nor the service's owner"},
        {"in a directory writable by all", 0777, 0, 0600, 0,
         refusing + "directory " + dir + " is writable by group or others"},
        {"in a directory writable by its group", 0775, 0, 0600, 0,
         refusing + "directory " + dir + " is writable by group or others"},
        {"in another user's directory", 0755, kAlice.uid, 0600, 0,
         refusing + "directory " + dir + " is owned by user ID 2001, neither root nor the service's owner"},
        {"in a sticky directory writable by all", 01777, 0, 0600, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layout(c.dirMode, c.dirOwner, c.fileMode, c.fileOwner);
        const LoginOutcome out = login(svc.port(), "apr", kSecret);
        EXPECT_EQ(out.accepted, c.logLine.empty());
        if (c.logLine.empty()) continue;
        // The client gets the same answer as for a file that does not exist; the path and the
        // reason are for the log alone.
        EXPECT_EQ(out.refusal, "Can't open HTPasswd file");
        EXPECT_TRUE(contains(svc.serviceLogText(), c.logLine + "\n")) << svc.serviceLogText();
    }

    // Through a link, the directories that hold the file itself count too.
    layout(0755, 0, 0600, 0);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // A mask of 022 would have made this 0755 at mkdir, and the case would then test nothing.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    writeFile(open + "/users.pw", entry, 0600);
    // The link takes the file's place in a directory that is in order, and its target is root's
    // with mode 0600. That leaves the target's directory as the only ground for refusal.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink((open + "/users.pw").c_str(), file.c_str()), 0);
    const LoginOutcome linked = login(svc.port(), "apr", kSecret);
    EXPECT_FALSE(linked.accepted);
    EXPECT_TRUE(contains(svc.serviceLogText(), refusing + "directory " + open + " is writable by group or others\n"))
        << svc.serviceLogText();
}
