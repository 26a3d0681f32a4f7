// Directory accounts: a real directory server (slapd) with a small tree, and the host's name service and PAM
// reaching it through nslcd (libnss-ldapd, libpam-ldapd), all run inside the sandbox. The programs come unpacked
// by scripts/deps.sh, never installed on the host; the sandbox's /etc, /usr/lib and /run take their files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "engine_login.h"
#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

const std::string kNoMatch = "Given password doesn't match account's password";
const std::string kPolicy = "Login not permitted by the host's account policy";
constexpr const char* kSuffix = "dc=ukesu,dc=test";

std::string unpackedRoot() {
    const char* root = std::getenv("UKESUD_DIRECTORY_ROOT");
    return root != nullptr && *root != '\0' ? root : "/var/cache/ukesud-tests/directory";
}

// A library this process has loaded is replaced, never written over where it is mapped.
void copyInto(const std::string& from, const std::string& to) {
    const RunResult copied = run({"cp", "-a", "--remove-destination", from, to});
    if (!copied.ok()) throw std::runtime_error("cp " + from + " " + to + ": " + copied.err);
}

std::string passwordHash(const std::string& password) {
    const RunResult hash = run({"/usr/sbin/slappasswd", "-s", password});
    if (!hash.ok()) throw std::runtime_error("slappasswd: " + hash.err);
    return hash.out.substr(0, hash.out.find('\n'));
}

std::string person(const std::string& uid, int id, const std::string& password, const std::string& extra = "") {
    return "dn: uid=" + uid + ",ou=people," + kSuffix +
           "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
           "\nuidNumber: " + std::to_string(id) + "\ngidNumber: " + std::to_string(id) +
           "\nhomeDirectory: /nonexistent\nloginShell: /bin/sh\nuserPassword: " + passwordHash(password) + "\n" +
           extra + "\n" + "dn: cn=" + uid + ",ou=groups," + kSuffix + "\nobjectClass: posixGroup\ncn: " + uid +
           "\ngidNumber: " + std::to_string(id) + "\n\n";
}

struct DirectoryUser {
    const char* name;
    unsigned id;
    const char* password;
};
constexpr DirectoryUser kDana{"dana", 5001, "dana-secret"};
constexpr DirectoryUser kEric{"eric", 5002, "eric-secret"};
constexpr DirectoryUser kFrank{"frank", 5003, "frank-secret"};  // disabled by the directory
constexpr unsigned kTeamGid = 5100;                              // ldapteam: dana and eric

// slapd with the tree, nslcd pointed at it, the name service and a PAM stack that use both, the sandbox's
// own accounts first.
class Directory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run({"rm", "-rf", m_dir}).exitCode, 0);
        const std::string root = unpackedRoot();
        ASSERT_TRUE(exists(root + "/usr/sbin/slapd")) << root << " holds no directory programs: run scripts/deps.sh";
        for (const char* program : {"slapd", "slapadd", "slappasswd", "nslcd"})
            copyInto(root + "/usr/sbin/" + program, "/usr/sbin/");
        copyInto(root + "/usr/lib/ldap", "/usr/lib/");
        run({"sh", "-c", "cp -a --remove-destination " + root + "/usr/lib/x86_64-linux-gnu/libslapi* /usr/lib/x86_64-linux-gnu/"});
        copyInto(root + "/lib/x86_64-linux-gnu/libnss_ldap.so.2", "/usr/lib/x86_64-linux-gnu/");
        copyInto(root + "/lib/x86_64-linux-gnu/security/pam_ldap.so", "/usr/lib/x86_64-linux-gnu/security/");
        ASSERT_EQ(run({"mkdir", "-p", "/etc/ldap/schema", m_dir + "/db", "/run/nslcd"}).exitCode, 0);
        copyInto(root + "/etc/ldap/schema/.", "/etc/ldap/schema/");

        writeFile(m_dir + "/slapd.conf",
                  "include /etc/ldap/schema/core.schema\n"
                  "include /etc/ldap/schema/cosine.schema\n"
                  "include /etc/ldap/schema/nis.schema\n"
                  "include /etc/ldap/schema/inetorgperson.schema\n"
                  "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                  "pidfile " + m_dir + "/slapd.pid\n"
                  "database mdb\nmaxsize 10485760\n"
                  "suffix \"" + kSuffix + "\"\n"
                  "directory " + m_dir + "/db\n"
                  "access to attrs=userPassword by anonymous auth by * none\n"
                  "access to * by * read\n");
        writeFile(m_dir + "/tree.ldif",
                  std::string("dn: ") + kSuffix + "\nobjectClass: dcObject\nobjectClass: organization\no: ukesu\ndc: ukesu\n\n" +
                      "dn: ou=people," + kSuffix + "\nobjectClass: organizationalUnit\nou: people\n\n" +
                      "dn: ou=groups," + kSuffix + "\nobjectClass: organizationalUnit\nou: groups\n\n" +
                      person(kDana.name, kDana.id, kDana.password) + person(kEric.name, kEric.id, kEric.password) +
                      person(kFrank.name, kFrank.id, kFrank.password, "description: disabled\n") +
                      "dn: cn=ldapteam,ou=groups," + kSuffix + "\nobjectClass: posixGroup\ncn: ldapteam\ngidNumber: " +
                      std::to_string(kTeamGid) + "\nmemberUid: dana\nmemberUid: eric\n");
        const RunResult added = run({"/usr/sbin/slapadd", "-f", m_dir + "/slapd.conf", "-l", m_dir + "/tree.ldif"});
        ASSERT_TRUE(added.ok()) << added.err;
        m_port = freePort();
        startSlapd();

        // Local accounts are never looked for in the directory; a directory that does not answer is given up on soon.
        writeFile("/etc/nslcd.conf",
                  "uri ldap://127.0.0.1:" + std::to_string(m_port) + "/\n"
                  "base " + kSuffix + "\n"
                  "bind_timelimit 2\ntimelimit 2\nreconnect_sleeptime 1\nreconnect_retrytime 2\n"
                  "nss_initgroups_ignoreusers ALLLOCAL\n"
                  "pam_authz_search (&(objectClass=posixAccount)(uid=$username)(!(description=disabled)))\n",
                  0600);
        m_nslcd.start({"/usr/sbin/nslcd", "-n"}, m_dir + "/nslcd.out");
        ASSERT_TRUE(waitFor([] { return exists("/run/nslcd/socket"); })) << m_nslcd.output();

        m_nsswitch = readFile("/etc/nsswitch.conf");
        std::string nsswitch;
        for (const std::string& line : lines(m_nsswitch)) {
            const std::string database = line.substr(0, line.find(':'));
            nsswitch += database == "passwd" || database == "group" || database == "shadow" ? database + ": files ldap"
                                                                                            : line;
            nsswitch += "\n";
        }
        writeFile("/etc/nsswitch.conf", nsswitch);
        ASSERT_TRUE(waitFor([] { return accountGroups(kDana.name) != "?"; })) << m_nslcd.output();

        writeFile("/etc/pam.d/ukesud-ldap",
                  "auth     [success=2 default=ignore] pam_unix.so nodelay\n"
                  "auth     [success=1 default=ignore] pam_ldap.so minimum_uid=1000 use_first_pass\n"
                  "auth     requisite pam_deny.so\n"
                  "auth     required pam_permit.so\n"
                  "account  [success=1 default=ignore] pam_localuser.so\n"
                  "account  [success=ok new_authtok_reqd=done ignore=ignore user_unknown=ignore "
                  "authinfo_unavail=ignore default=bad] pam_ldap.so minimum_uid=1000\n"
                  "account  required pam_unix.so\n"
                  "session  required pam_unix.so\n"
                  "session  optional pam_ldap.so minimum_uid=1000\n");
    }

    void TearDown() override {
        if (!m_nsswitch.empty()) writeFile("/etc/nsswitch.conf", m_nsswitch);
        m_nslcd.stop();
        m_slapd.stop();
    }

    void startSlapd() {
        m_slapd.start({"/usr/sbin/slapd", "-f", m_dir + "/slapd.conf", "-h",
                       "ldap://127.0.0.1:" + std::to_string(m_port) + "/", "-d", "0"},
                      m_dir + "/slapd.out");
        ASSERT_TRUE(waitFor([&] { return isListening(m_port); })) << m_slapd.output();
    }

    static Settings pamSettings() {
        return {{"AuthenticationMethod", "PAM(ukesud-ldap)"}, {"ImpersonateUser", "<unset>"}};
    }

    std::string m_dir = "/run/ukesu-slapd";
    std::string m_nsswitch;  // as it was before the directory
    int m_port = 0;
    BackgroundProcess m_slapd;
    BackgroundProcess m_nslcd;
};

}  // namespace

// A directory user logs in over plain and TLS connections and the engine runs with the directory's user ID
// and group list; the directory refuses whom it should, in the service's uniform texts.
TEST_F(Directory, DirectoryUsersLogInWithTheirDirectoryIdentity) {
    Started s(pamSettings());
    ASSERT_TRUE(s.ok) << s.svc.stderrText();

    for (const DirectoryUser& user : {kDana, kEric}) {
        for (const char ssl : {'\0', 'S'}) {
            SCOPED_TRACE(std::string(user.name) + (ssl != 0 ? " over TLS" : " plain"));
            const LoginOutcome out = login(s.svc.port(), user.name, user.password, "", ssl);
            ASSERT_TRUE(out.accepted) << out.refusal << "\n" << s.svc.serviceLogText();
            ASSERT_TRUE(out.engineSpoke()) << out.reportText << "\n" << s.svc.serviceLogText();
            EXPECT_EQ(out.report.uid, ids(user.id));
            EXPECT_EQ(out.report.gid, ids(user.id));
            EXPECT_EQ(out.report.groups, groupList({user.id, kTeamGid}));
        }
    }
    EXPECT_EQ(login(s.svc.port(), kDana.name, "wrong-secret").refusal, kNoMatch);
    EXPECT_EQ(login(s.svc.port(), "nobody-here", "wrong-secret").refusal, kNoMatch);
    EXPECT_EQ(login(s.svc.port(), kFrank.name, "wrong-secret").refusal, kNoMatch);
    EXPECT_EQ(login(s.svc.port(), kFrank.name, kFrank.password).refusal, kPolicy);
    // The sandbox's own accounts still come from its files.
    const LoginOutcome alice = login(s.svc.port(), kAlice.name, kAlice.password);
    ASSERT_TRUE(alice.engineSpoke()) << alice.reportText;
    EXPECT_EQ(alice.report.uid, ids(kAlice.uid));

    const std::string log = s.svc.serviceLogText();
    EXPECT_TRUE(contains(log, "PAM service ukesud-ldap refused frank (pam_acct_mgmt): ")) << log;
    EXPECT_FALSE(contains(log, kDana.password));
}

// A directory that has gone away never stalls the listener: a directory user's login ends within the
// handshake time, and the host's own users still log in meanwhile and after.
TEST_F(Directory, ADeadDirectoryRefusesWithinTheHandshakeTime) {
    Settings settings = pamSettings();
    settings["HandshakeTimeout"] = "3";
    Started s(settings);
    ASSERT_TRUE(s.ok) << s.svc.stderrText();
    ASSERT_TRUE(login(s.svc.port(), kDana.name, kDana.password).accepted);
    ASSERT_TRUE(m_slapd.stop());

    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto began = std::chrono::steady_clock::now();
        kesu::Connection conn("127.0.0.1", s.svc.port(), 15);
        const kesu::LoginBlock block = kesu::buildLoginBlock({kDana.name, kDana.password, "testhost", "", 0, 0});
        ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
        const LoginOutcome alice = login(s.svc.port(), kAlice.name, kAlice.password);
        EXPECT_TRUE(alice.engineSpoke()) << alice.refusal << alice.reportText;
        // Refused, or dropped at the time limit: never accepted, never later than the limit allows.
        try {
            EXPECT_EQ(conn.readVerdict().text, kNoMatch);
        } catch (const kesu::ClientError&) {
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
    }
    EXPECT_TRUE(s.svc.running());

    // Back again: directory logins work at once.
    startSlapd();
    EXPECT_TRUE(waitFor([&] { return login(s.svc.port(), kDana.name, kDana.password).accepted; }, 15s, 500ms))
        << s.svc.serviceLogText();
}
