// Logins end to end: each authentication method against sandbox accounts and password files, and what the
// engine finds when it starts (arguments, environment, identity, mask, directory, descriptors), read from the
// demo engine's own report.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"
#include "tls_client.h"

using namespace sbx;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

long today() { return static_cast<long>(time(nullptr) / 86400); }

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    if (!text.empty() && text.back() == sep) out.emplace_back();
    return out;
}

// Sets the day fields of a sandbox shadow entry ("" leaves a field empty, which reads as -1).
void setShadowDays(const std::string& user, const std::string& lastChange, const std::string& maxAge,
                   const std::string& inactive, const std::string& expire) {
    std::string out;
    for (const std::string& line : lines(readFile("/etc/shadow"))) {
        std::vector<std::string> f = split(line, ':');
        if (!f.empty() && f[0] == user) {
            f.resize(9);
            f[2] = lastChange;
            f[4] = maxAge;
            f[6] = inactive;
            f[7] = expire;
            std::string joined;
            for (size_t i = 0; i < f.size(); ++i) joined += (i ? ":" : "") + f[i];
            out += joined + "\n";
        } else {
            out += line + "\n";
        }
    }
    writeFile("/etc/shadow", out, 0640);
}

// What the demo engine reported about itself.
struct EngineReport {
    std::string greeting;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string sysuidp;
    std::string uid, gid, groups, umask, cwd;
    std::map<int, std::string> fds;
};

EngineReport parseReport(const std::string& text) {
    EngineReport r;
    for (const std::string& line : lines(text)) {
        const std::string tag = line.substr(0, line.find(' '));
        const std::string rest = line.size() > tag.size() ? line.substr(tag.size() + 1) : "";
        if (r.greeting.empty()) r.greeting = line;
        else if (tag == "ARG") r.args.push_back(rest.substr(rest.find(' ') + 1));
        else if (tag == "ENV") r.env.push_back(rest);
        else if (tag == "SYSUIDP") r.sysuidp = rest;
        else if (tag == "UID") r.uid = rest;
        else if (tag == "GID") r.gid = rest;
        else if (tag == "GROUPS") r.groups = rest;
        else if (tag == "UMASK") r.umask = rest;
        else if (tag == "CWD") r.cwd = rest;
        else if (tag == "FD") r.fds[std::stoi(rest)] = rest.substr(rest.find(' ') + 1);
    }
    return r;
}

// The outcome of one login: the verdict and, after an acceptance, the engine's report (empty when the
// connection closed before the engine spoke).
struct LoginOutcome {
    bool accepted = false;
    std::string refusal;
    std::string reportText;
    EngineReport report;
    bool engineSpoke() const { return contains(reportText, "\nEND\n"); }
};

std::string readReport(kesu::Connection& conn) {
    std::string text;
    char buf[4096];
    while (!contains(text, "\nEND\n")) {
        const int n = conn.readSome(buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

LoginOutcome login(int port, const std::string& user, const std::string& password, const std::string& startup = "",
                   char sslLetter = 0) {
    LoginOutcome out;
    kesu::Connection conn("127.0.0.1", port, 10);
    std::optional<kesu::TlsClient> tls;
    if (sslLetter != 0) {
        EXPECT_EQ(conn.requestSSL(sslLetter), 'S');
        tls.emplace(kesu::TlsClientOptions{});
        tls->handshake(conn.fd());
        conn.useStream(&*tls);
    }
    const kesu::LoginBlock block = kesu::buildLoginBlock({user, password, "testhost", startup, 0, 0});
    EXPECT_TRUE(conn.sendAll(block.data(), block.size()));
    const kesu::Verdict verdict = conn.readVerdict();
    out.accepted = verdict.accepted;
    out.refusal = verdict.text;
    if (!out.accepted) return out;
    if (tls) {
        EXPECT_TRUE(tls->finish());
        conn.useStream(nullptr);
    }
    out.reportText = readReport(conn);
    out.report = parseReport(out.reportText);
    return out;
}

std::string ids(unsigned id) { return std::to_string(id) + " " + std::to_string(id) + " " + std::to_string(id); }

// Supplementary groups as the demo engine lists them: ascending, blank-separated.
std::string groupList(std::vector<gid_t> gids) {
    std::sort(gids.begin(), gids.end());
    gids.erase(std::unique(gids.begin(), gids.end()), gids.end());
    std::string out;
    for (gid_t g : gids) out += (out.empty() ? "" : " ") + std::to_string(g);
    return out;
}

std::string accountGroups(const char* user) {
    const passwd* pw = getpwnam(user);
    if (pw == nullptr) return "?";
    int count = 64;
    std::vector<gid_t> gids(count);
    getgrouplist(user, pw->pw_gid, gids.data(), &count);
    gids.resize(static_cast<size_t>(count));
    return groupList(gids);
}

std::string ownGroups() {
    std::vector<gid_t> gids(static_cast<size_t>(getgroups(0, nullptr)));
    gids.resize(static_cast<size_t>(getgroups(static_cast<int>(gids.size()), gids.data())));
    return groupList(gids);
}

std::string engine() { return bin("ukesu-demo-engine"); }

// A service whose settings override the sandbox defaults; Kesu-User and ServiceOwner unless said otherwise.
using Settings = std::map<std::string, std::string>;

struct Started {
    explicit Started(const std::map<std::string, std::string>& settings, const std::string& name = "authsvc")
        : svc(name) {
        for (const auto& [key, value] : settings) {
            if (value == "<unset>")
                svc.config().erase(key);
            else
                svc.set(key, value);
        }
        ok = svc.start();
    }
    Service svc;
    bool ok = false;
};

constexpr const char* kSecret = "Secret#42";

}  // namespace

TEST(AuthEngine, OsUserAccountsAndShadowDates) {
    const long day = today();
    addUser("exptoday", 2201, kSecret);
    setShadowDays("exptoday", "19000", "", "", std::to_string(day));
    addUser("expyday", 2202, kSecret);
    setShadowDays("expyday", "19000", "", "", std::to_string(day - 1));
    addUser("agedout", 2203, kSecret);
    setShadowDays("agedout", std::to_string(day - 100), "90", "5", "");
    addUser("agedgrace", 2204, kSecret);
    setShadowDays("agedgrace", std::to_string(day - 100), "90", "10", "");
    addUser("agednoinact", 2205, kSecret);
    setShadowDays("agednoinact", std::to_string(day - 1000), "90", "", "");
    addUser("agedzero", 2206, kSecret);
    setShadowDays("agedzero", "0", "90", "5", "");
    const std::string longName = "abcdefghijklmnopqrstu";  // 21 bytes: no NUL in the field
    ASSERT_EQ(longName.size(), 21u);
    addUser(longName, 2207, kSecret);
    addUser("locked", 2208, kSecret);
    // A password field holding the hash itself, with no shadow entry and so no date checks.
    const RunResult hash = run({"openssl", "passwd", "-6", "-stdin"}, std::string(kSecret) + "\n");
    ASSERT_TRUE(hash.ok());
    appendFile("/etc/passwd", "direct:" + hash.out.substr(0, hash.out.find('\n')) + ":2209:2209::/:/bin/sh\n");
    appendFile("/etc/passwd", "noshadow:x:2210:2210::/:/bin/sh\n");
    // An NIS+ entry is looked up under the account's own identity, which may not read the local shadow file.
    appendFile("/etc/passwd", "nisuser:*NP*:2211:2211::/:/bin/sh\n");
    std::string shadow = readFile("/etc/shadow");
    const size_t at = shadow.find("\nlocked:");
    ASSERT_NE(at, std::string::npos);
    shadow.insert(at + 8, "!");
    writeFile("/etc/shadow", shadow, 0640);

    Started s(Settings{{"AuthenticationMethod", "OS-User"}, {"ImpersonateUser", "<unset>"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();

    const std::string noMatch = "Given password doesn't match account's password";
    const struct {
        std::string user;
        std::string password;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {kAlice.name, kAlice.password, ""},
        {kAlice.name, "wrong", noMatch},
        {kAlice.name, "", noMatch},
        {"nosuchuser", "x", "Can't find a password entry for this user name"},
        {"ALICE", kAlice.password, "Can't find a password entry for this user name"},
        {"exptoday", kSecret, ""},
        {"expyday", kSecret, "Password expired (account expired)"},
        {"agedout", kSecret, "Password expired (failed to change password"},
        {"agedgrace", kSecret, ""},
        {"agednoinact", kSecret, ""},
        {"agedzero", kSecret, ""},
        {longName, kSecret, ""},
        {"locked", kSecret, noMatch},
        {"direct", kSecret, ""},
        {"direct", "wrong", noMatch},
        {"noshadow", kSecret, "Can't find a shadow password entry for this user name"},
        {"nisuser", kSecret, "Can't find an NIS+ password entry for this user name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        const LoginOutcome out = login(s.svc.port(), c.user, c.password);
        EXPECT_EQ(out.accepted, c.refusal.empty());
        EXPECT_EQ(out.refusal, c.refusal);
        if (!out.accepted) continue;
        ASSERT_TRUE(out.engineSpoke()) << out.reportText;
        // The engine runs as the account that logged in, with its groups, for good.
        const passwd* pw = getpwnam(c.user.c_str());
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(out.report.greeting, "Hello " + c.user + ", this is the ukesud demo engine");
        EXPECT_EQ(out.report.uid, ids(pw->pw_uid));
        EXPECT_EQ(out.report.gid, ids(pw->pw_gid));
        EXPECT_EQ(out.report.groups, accountGroups(c.user.c_str()));
        EXPECT_EQ(out.report.sysuidp, "launch-marker pid-match");
    }

    const std::string log = s.svc.serviceLogText();
    EXPECT_TRUE(contains(log, "pwd and shadow entry found for user alice\n"));
    EXPECT_TRUE(contains(log, "pwd and shadow entry found for user " + longName + "\n"));
    for (const char* secret : {kAlice.password, kSecret}) EXPECT_FALSE(contains(log, secret)) << secret;
}

TEST(AuthEngine, PasswordFile) {
    Service svc("htsvc");
    const std::string file = svc.dir().path() + "/users.pw";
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
    svc.set("AuthenticationMethod", "ht-user(" + file + ")");
    ASSERT_TRUE(svc.start()) << svc.stderrText();

    const std::string notFound = "User not found in HTPasswd file " + file;
    const struct {
        std::string user;
        std::string password;
        std::string refusal;
    } cases[] = {
        {"sha", kSecret, ""},
        {"sha", "Secret#43", "Incorrect password"},
        {"bc", kSecret, ""},
        {"bc", "secret#42", "Incorrect password"},
        {"apr", kSecret, ""},
        {"apr", "wrong", "Incorrect password"},
        {"yes", kSecret, ""},
        {"des", kSecret, ""},
        {"last", kSecret, ""},
        {"crlf", kSecret, "Incorrect password"},
        {"hidden", kSecret, notFound},
        {"#hidden", kSecret, notFound},
        {"alice", kSecret, notFound},
        {"APR", kSecret, notFound},
        {"nocolon", kSecret, "Password missing from HTPasswd file " + file},
        {"plain", kSecret, "Incorrect password"},
        {"empty", "", "Incorrect password"},
        {"", "", notFound},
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
    EXPECT_EQ(login(svc.port(), "sha", kSecret).refusal, "Can't open HTPasswd file " + file);
    EXPECT_FALSE(contains(svc.serviceLogText(), kSecret));
}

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
    const std::string expected = "Environment\n\t$SSL_TYPE=P\n\t$SYSUID=clerk1\n\t$SYSUIDP\n\tKESUPATH=/data\n\"" +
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
    EXPECT_EQ(out.report.env.front(), "$SSL_TYPE=S");
}

TEST(AuthEngine, IdentityOfTheEngine) {
    const std::string rootGroups = accountGroups("root");
    const std::string serviceGroups = ownGroups();
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        const char* user;
        std::string uid, gid, groups;
    } cases[] = {
        {"LogonUser with the account's groups",
         {{"AuthenticationMethod", "OS-User"}, {"ImpersonateUser", "LogonUser"}},
         "alice",
         ids(2001),
         ids(2001),
         groupList({2001, kStaffGid, kAuditGid})},
        {"NamedUser(bob) with bob's groups", {{"ImpersonateUser", "NamedUser(bob)"}}, "x", ids(2002), ids(2002),
         groupList({2002, kStaffGid})},
        {"nameduserX(bob): the prefix decides", {{"ImpersonateUser", "nameduserX(bob)"}}, "x", ids(2002), ids(2002),
         groupList({2002, kStaffGid})},
        {"ServiceOwner with the service account's groups", {{"ImpersonateUser", "ServiceOwner"}}, "x", ids(0), ids(0),
         rootGroups},
        {"NamedGroup(a;b)",
         {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "NamedGroup(kesustaff;kesuaudit)"}},
         "x",
         ids(2000),
         ids(kStaffGid),
         groupList({kStaffGid, kAuditGid})},
        {"NamedGroup with every separator",
         {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "NamedGroup(,kesuaudit::kesustaff,)"}},
         "x",
         ids(2000),
         ids(kAuditGid),
         groupList({kStaffGid, kAuditGid})},
        {"NamedGroup() empties the list and keeps the group",
         {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "NamedGroup()"}},
         "x",
         ids(2000),
         ids(0),
         ""},
        {"ServiceGroup keeps the service's groups",
         {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "ServiceGroup"}},
         "x",
         ids(2000),
         ids(0),
         serviceGroups},
        {"ImpersonateGID false", {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGID", "FALSE"}}, "x", ids(2000),
         ids(0), serviceGroups},
        {"ImpersonateUID false ignores an unknown NamedUser",
         {{"ImpersonateUser", "NamedUser(nosuchuser)"}, {"ImpersonateUID", "False"}},
         "x",
         ids(0),
         ids(0),
         serviceGroups},
        {"LogonGroup of a name that is no account keeps the groups",
         {{"ImpersonateGroup", "LogonGroup"}},
         "nosuchuser",
         ids(0),
         ids(0),
         serviceGroups},
        {"LogonGroup of an account under Kesu-User", {{"ImpersonateGroup", "LogonGroup"}}, "bob", ids(0), ids(2002),
         groupList({2002, kStaffGid})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(c.settings);
        ASSERT_TRUE(s.ok) << s.svc.stderrText();
        const LoginOutcome out = login(s.svc.port(), c.user, c.user == std::string("alice") ? kAlice.password : "pw");
        ASSERT_TRUE(out.accepted) << out.refusal;
        ASSERT_TRUE(out.engineSpoke()) << out.reportText << s.svc.serviceLogText();
        EXPECT_EQ(out.report.uid, c.uid);
        EXPECT_EQ(out.report.gid, c.gid);
        EXPECT_EQ(out.report.groups, c.groups);
        EXPECT_FALSE(contains(s.svc.serviceLogText(), "ERROR"));
    }
}

TEST(AuthEngine, RefusedStarts) {
    Service ht("refusedsvc");
    const std::string file = ht.dir().path() + "/users.pw";
    writeFile(file, "apr:$apr1$Zx9.Qw/e$a1bG0QC1WzEobnIeTRvnL.\n");
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        std::string logLine;
    } cases[] = {
        {"LogonUser under a password file",
         {{"AuthenticationMethod", "HT-User(" + file + ")"}, {"ImpersonateUser", "LogonUser"}},
         "ERROR: can't impersonate the logon user: the authentication method names no system account"},
        {"unknown NamedUser", {{"ImpersonateUser", "NamedUser(nosuchuser)"}}, "ERROR: can't impersonate NamedUser(nosuchuser)"},
        {"unknown group in NamedGroup",
         {{"ImpersonateGroup", "NamedGroup(kesustaff,nosuchgroup)"}},
         "ERROR: can't impersonate group NamedGroup(kesustaff,nosuchgroup)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started s(c.settings);
        ASSERT_TRUE(s.ok) << s.svc.stderrText();
        kesu::Connection conn("127.0.0.1", s.svc.port(), 10);
        const kesu::LoginBlock block = kesu::buildLoginBlock({"apr", kSecret, "h", "", 0, 0});
        ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
        // The client holds its acceptance, then sees the connection close: no engine ever speaks.
        ASSERT_TRUE(conn.readVerdict().accepted);
        EXPECT_EQ(conn.recvAll(), "");
        EXPECT_TRUE(waitFor([&] { return contains(s.svc.serviceLogText(), c.logLine + "\n"); }))
            << s.svc.serviceLogText();
        EXPECT_FALSE(contains(s.svc.serviceLogText(), "Environment\n"));
    }
}

TEST(AuthEngine, FileCreationMask) {
    const struct {
        const char* value;
        const char* mask;
    } cases[] = {
        {"022", "0022"}, {"0x12", "0022"}, {"18", "0022"}, {"077", "0077"}, {"junk", "0000"}, {"<unset>", "0022"},
    };
    const mode_t own = umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Started s(Settings{{"Umask", c.value}});
        ASSERT_TRUE(s.ok) << s.svc.stderrText();
        const LoginOutcome out = login(s.svc.port(), "alice", "pw");
        ASSERT_TRUE(out.engineSpoke()) << out.reportText;
        EXPECT_EQ(out.report.umask, c.mask);
    }
    umask(own);
}

TEST(AuthEngine, EngineInTheConnectionProcessOutlivesTheHandshakeAlarm) {
    Started s(Settings{{"*DontForkEngine", "TRUE"}, {"HandshakeTimeout", "1"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();
    kesu::Connection conn("127.0.0.1", s.svc.port(), 10);
    const kesu::LoginBlock block = kesu::buildLoginBlock({"alice", "pw", "h", "", 0, 0});
    ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
    ASSERT_TRUE(conn.readVerdict().accepted);
    const EngineReport r = parseReport(readReport(conn));
    EXPECT_EQ(r.sysuidp, "password");
    sleep(2);
    ASSERT_TRUE(conn.sendAll("still here\n"));
    char echo[11] = {};
    ASSERT_TRUE(conn.recvExact(echo, sizeof echo));
    EXPECT_EQ(std::string(echo, sizeof echo), "still here\n");
}

TEST(AuthEngine, RelativeEngineSleepLineAndFailedExec) {
    Service svc("execsvc");
    const std::string copy = svc.dir().path() + "/engine";
    writeFile(copy, readFile(engine()), 0755);
    svc.set("KesuExecutable", "engine");  // resolved against the service directory
    svc.set("*SleepAfterFork", "junk");
    ASSERT_TRUE(svc.start()) << svc.stderrText();

    const LoginOutcome out = login(svc.port(), "alice", "pw");
    ASSERT_TRUE(out.engineSpoke()) << out.reportText;
    EXPECT_EQ(out.report.args.at(0), "engine");
    EXPECT_EQ(out.report.cwd, svc.dir().path());
    // A sleep value that is no number still announces the pause, then does not wait.
    EXPECT_TRUE(contains(svc.stderrText(), " sleeping\n")) << svc.stderrText();

    ASSERT_EQ(unlink(copy.c_str()), 0);
    kesu::Connection conn("127.0.0.1", svc.port(), 10);
    const kesu::LoginBlock block = kesu::buildLoginBlock({"alice", "pw", "h", "", 0, 0});
    ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
    ASSERT_TRUE(conn.readVerdict().accepted);
    EXPECT_EQ(conn.recvAll(), "");
    EXPECT_TRUE(waitFor([&] {
        const std::string log = svc.serviceLogText();
        return contains(log, "engine NOT executable\n") &&
               contains(log, "unable to start engine: No such file or directory\n");
    })) << svc.serviceLogText();
}

TEST(AuthEngine, LoginClientShowsAWholeOsUserLogin) {
    Started s(Settings{{"AuthenticationMethod", "OS-User"}, {"ImpersonateUser", "<unset>"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();
    const std::vector<std::string> argv = {bin("ukesu-login"), "127.0.0.1", std::to_string(s.svc.port()), "alice"};
    const RunResult ok = run(argv, "echo me\n", 20, {{"UKESU_PASSWORD", kAlice.password}});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_TRUE(ok.out.starts_with("Hello alice, this is the ukesud demo engine\n")) << ok.out;
    EXPECT_TRUE(contains(ok.out, "\nUID " + ids(kAlice.uid) + "\n")) << ok.out;
    EXPECT_TRUE(ok.out.ends_with("END\necho me\n")) << ok.out;

    const RunResult refused = run(argv, "", 20, {{"UKESU_PASSWORD", "wrong"}});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "Given password doesn't match account's password")) << refused.err;
}
