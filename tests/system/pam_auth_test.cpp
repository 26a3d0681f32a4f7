// Logins through a real PAM stack in the sandbox: pam_unix against the sandbox's shadow file in every account
// state, and the account policy and session modules a site stacks on top (pam_access by origin, pam_nologin,
// pam_limits, pam_env, pam_echo), read from what the demo engine reports and what the service log says.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include "engine_login.h"
#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

long today() { return static_cast<long>(time(nullptr) / 86400); }

constexpr const char* kSecret = "Secret#42";
const std::string kNoMatch = "Given password doesn't match account's password";
const std::string kPolicy = "Login not permitted by the host's account policy";

// A PAM service of the sandbox's own: /etc/pam.d is the sandbox's overlay.
void writeStack(const std::string& service, const std::string& text) { writeFile("/etc/pam.d/" + service, text); }

bool envHas(const EngineReport& report, const std::string& entry) {
    for (const std::string& e : report.env)
        if (e == entry) return true;
    return false;
}

// A login whose connection opens with a PROXY v1 header naming `client`, sent from the loopback balancer.
kesu::Verdict loginThroughBalancer(int port, const std::string& client, const std::string& user,
                                   const std::string& password) {
    kesu::Connection conn("127.0.0.1", port, 10, "127.0.0.1");
    const std::string header = "PROXY TCP4 " + client + " 127.0.0.1 40000 " + std::to_string(port) + "\r\n";
    EXPECT_TRUE(conn.sendAll(header));
    const kesu::LoginBlock block = kesu::buildLoginBlock({user, password, "testhost", "", 0, 0});
    EXPECT_TRUE(conn.sendAll(block.data(), block.size()));
    return conn.readVerdict();
}

}  // namespace

// pam_unix decides against the same shadow entries the OS-User method reads. A client without the password
// learns nothing; with it, the account's state in the service's own texts. The engine runs as the account.
TEST(PamAuth, UnixAccountsInEveryState) {
    const long day = today();
    addUser("expyday", 2202, kSecret);
    setShadowDays("expyday", "19000", "", "", std::to_string(day - 1));
    addUser("agedout", 2203, kSecret);
    setShadowDays("agedout", std::to_string(day - 100), "90", "5", "");
    addUser("agedgrace", 2204, kSecret);
    setShadowDays("agedgrace", std::to_string(day - 100), "90", "10", "");
    addUser("mustchange", 2212, kSecret);
    setShadowDays("mustchange", "0", "", "", "");
    addUser("locked", 2208, kSecret);
    addUser("nopassword", 2209, kSecret);
    std::string shadow = readFile("/etc/shadow");
    const size_t locked = shadow.find("\nlocked:");
    ASSERT_NE(locked, std::string::npos);
    shadow.insert(locked + 8, 1, '!');
    const size_t empty = shadow.find("\nnopassword:") + 12;
    shadow.erase(empty, shadow.find(':', empty) - empty);
    writeFile("/etc/shadow", shadow, 0640);

    // nullok: the stack would take an empty password for an account that has none; the service does not.
    writeStack("ukesud-unix",
               "auth     required pam_unix.so nodelay nullok\n"
               "account  required pam_unix.so\n"
               "session  required pam_unix.so\n");
    Started s(Settings{{"AuthenticationMethod", "PAM(ukesud-unix)"}, {"ImpersonateUser", "<unset>"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();

    const struct {
        std::string user;
        std::string password;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {kAlice.name, kAlice.password, ""},
        {kAlice.name, "wrong", kNoMatch},
        {kAlice.name, "", kNoMatch},
        {"nosuchuser", "x", kNoMatch},
        {"expyday", kSecret, "Password expired (account expired)"},
        {"expyday", "wrong", kNoMatch},
        {"agedout", kSecret, "Password expired (failed to change password"},
        {"agedgrace", kSecret, "Password expired (must be changed)"},
        {"mustchange", kSecret, "Password expired (must be changed)"},
        {"mustchange", "wrong", kNoMatch},
        {"locked", kSecret, kNoMatch},
        {"nopassword", "", kNoMatch},
        {"nopassword", kSecret, kNoMatch},
        {"", "", kNoMatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        const LoginOutcome out = login(s.svc.port(), c.user, c.password);
        EXPECT_EQ(out.accepted, c.refusal.empty());
        EXPECT_EQ(out.refusal, c.refusal);
        if (!out.accepted) continue;
        ASSERT_TRUE(out.engineSpoke()) << out.reportText;
        const passwd* pw = getpwnam(c.user.c_str());
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(out.report.uid, ids(pw->pw_uid));
        EXPECT_EQ(out.report.gid, ids(pw->pw_gid));
        EXPECT_EQ(out.report.groups, accountGroups(c.user.c_str()));
        EXPECT_EQ(out.report.sysuidp, "launch-marker pid-match");
    }

    // The service log keeps PAM's reasons: its own text and what the module said.
    const std::string log = s.svc.serviceLogText();
    for (const char* line : {"PAM service ukesud-unix accepted alice\n",
                             "PAM service ukesud-unix refused alice (pam_authenticate): Authentication failure\n",
                             "PAM service ukesud-unix refused expyday (pam_acct_mgmt): User account has expired - "
                             "PAM error message: Your account has expired; please contact your system administrator",
                             "PAM service ukesud-unix refused mustchange (pam_acct_mgmt): Authentication token is no "
                             "longer valid; new one required",
                             "PAM login refused for nopassword: empty password\n"})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    for (const char* secret : {kAlice.password, kSecret}) EXPECT_FALSE(contains(log, secret)) << secret;
}

// What a site stacks around pam_unix applies: who may come from where (the PROXY header's client counts, not
// the balancer), a host closed for maintenance, and what the session sets reaches the engine.
TEST(PamAuth, AccountPolicyAndSessionModules) {
    writeFile("/etc/security/access-ukesud.conf", "-:ALL:127.0.0.3 192.0.2.66\n+:ALL:ALL\n");
    writeFile("/etc/security/limits-ukesud.conf", "alice - nofile 777\n");
    writeFile("/etc/security/pam_env-ukesud.conf",
              "UKESU_SITE DEFAULT=north\nKESU_CLASH DEFAULT=from-pam\n");
    const std::string nologin = "/etc/nologin.ukesud";
    writeStack("ukesud-site",
               "auth     required pam_unix.so nodelay\n"
               "account  required pam_nologin.so file=" + nologin + "\n"
               "account  required pam_access.so accessfile=/etc/security/access-ukesud.conf\n"
               "account  required pam_unix.so\n"
               "session  required pam_limits.so conf=/etc/security/limits-ukesud.conf\n"
               "session  required pam_env.so readenv=0 conffile=/etc/security/pam_env-ukesud.conf\n"
               "session  optional pam_echo.so Welcome %u\n"
               "session  required pam_unix.so\n");
    Service svc("pamsite");
    svc.set("AuthenticationMethod", "pam(ukesud-site)");
    svc.config().erase("ImpersonateUser");
    svc.set("ProxyProtocolFrom", "127.0.0.1");
    svc.dir().writeEnv({{"KESU_CLASH", "from-service"}});
    ASSERT_TRUE(svc.start()) << svc.stderrText();

    // From a permitted source: the limit and the variables of the session, the service's variable first.
    const LoginOutcome alice = login(svc.port(), kAlice.name, kAlice.password, "", 0, "127.0.0.2");
    ASSERT_TRUE(alice.accepted) << alice.refusal;
    ASSERT_TRUE(alice.engineSpoke()) << alice.reportText;
    EXPECT_EQ(alice.report.nofile, "777 777");
    EXPECT_TRUE(envHas(alice.report, "UKESU_SITE=north")) << alice.reportText;
    EXPECT_TRUE(envHas(alice.report, "KESU_CLASH=from-service")) << alice.reportText;
    EXPECT_FALSE(envHas(alice.report, "KESU_CLASH=from-pam")) << alice.reportText;
    EXPECT_EQ(alice.report.uid, ids(kAlice.uid));
    const LoginOutcome bob = login(svc.port(), kBob.name, kBob.password, "", 0, "127.0.0.2");
    ASSERT_TRUE(bob.engineSpoke()) << bob.reportText;
    EXPECT_NE(bob.report.nofile, "777 777");

    // pam_access by origin: the connection's own address, and the client a balancer's header names.
    EXPECT_EQ(login(svc.port(), kAlice.name, kAlice.password, "", 0, "127.0.0.3").refusal, kPolicy);
    EXPECT_EQ(login(svc.port(), kAlice.name, "wrong", "", 0, "127.0.0.3").refusal, kNoMatch);
    EXPECT_EQ(loginThroughBalancer(svc.port(), "192.0.2.66", kAlice.name, kAlice.password).text, kPolicy);
    EXPECT_TRUE(loginThroughBalancer(svc.port(), "192.0.2.67", kAlice.name, kAlice.password).accepted);

    // pam_nologin: closed while the file is there, its text in the service log only.
    writeFile(nologin, "Closed for maintenance until noon\n");
    EXPECT_EQ(login(svc.port(), kBob.name, kBob.password, "", 0, "127.0.0.2").refusal, kPolicy);
    ASSERT_EQ(unlink(nologin.c_str()), 0);
    EXPECT_TRUE(login(svc.port(), kBob.name, kBob.password, "", 0, "127.0.0.2").accepted);

    const std::string log = svc.serviceLogText();
    for (const char* line : {"PAM service ukesud-site refused alice (pam_acct_mgmt): Permission denied\n",
                             "PAM error message: Closed for maintenance until noon\n",
                             "PAM message: Welcome alice\n", "\tUKESU_SITE=********\n"})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    // The session's values reach the engine, not the log.
    EXPECT_FALSE(contains(log, "north")) << log;
}

// A stack that does not answer (here a module waiting for a program that sleeps, retrying the wait the alarm
// interrupts) ends with the handshake time limit; the listener and other logins go on meanwhile.
TEST(PamAuth, AStackThatHangsEndsWithTheHandshakeTime) {
    writeStack("ukesud-hang",
               "auth     [success=1 default=ignore] pam_succeed_if.so quiet user = alice\n"
               "auth     required pam_exec.so quiet /bin/sleep 20\n"
               "auth     required pam_unix.so nodelay\n"
               "account  required pam_unix.so\n");
    Started s(Settings{{"AuthenticationMethod", "PAM(ukesud-hang)"}, {"ImpersonateUser", "<unset>"},
                       {"HandshakeTimeout", "2"}});
    ASSERT_TRUE(s.ok) << s.svc.stderrText();

    kesu::Connection stuck("127.0.0.1", s.svc.port(), 15);
    const kesu::LoginBlock block = kesu::buildLoginBlock({kBob.name, kBob.password, "testhost", "", 0, 0});
    ASSERT_TRUE(stuck.sendAll(block.data(), block.size()));
    const auto began = std::chrono::steady_clock::now();
    // Meanwhile another login goes through.
    const LoginOutcome alice = login(s.svc.port(), kAlice.name, kAlice.password);
    EXPECT_TRUE(alice.accepted) << alice.refusal;
    EXPECT_TRUE(alice.engineSpoke());
    // The stuck one closes without a verdict, long before its module would have finished.
    EXPECT_THROW(stuck.readVerdict(), kesu::ClientError);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
    EXPECT_TRUE(waitFor([&] { return contains(s.svc.serviceLogText(), "PAM did not finish within HandshakeTimeout"); }))
        << s.svc.serviceLogText();
    EXPECT_TRUE(s.svc.running());
}

// A PAM service without a stack file of its own would get PAM's "other" stack: the check and the start refuse it.
TEST(PamAuth, AServiceWithoutAStackOfItsOwnIsRefused) {
    Service svc("pamnostack");
    svc.set("AuthenticationMethod", "PAM(ukesud-no-stack)");
    EXPECT_FALSE(svc.start(false, 5s));
    EXPECT_TRUE(contains(svc.stderrText(), "Error - the PAM service ukesud-no-stack has no stack of its own "
                                           "(/etc/pam.d/ukesud-no-stack is missing)"))
        << svc.stderrText();
    const RunResult check = run({bin("ukesud"), "-check", svc.dir().servicePath()});
    EXPECT_NE(check.exitCode, 0);
    EXPECT_TRUE(contains(check.err, "PAM would check its logins with the stack of the service 'other' instead"))
        << check.err;
}
