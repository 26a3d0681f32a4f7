// The sandbox itself: what happens inside stays inside, and the accounts, tools and helpers it offers work.
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "sandbox.h"

using namespace sbx;

// Each path is written and read back inside, then looked for from the outside mount namespace
// through runOutside. The list spans runtime, configuration, library and program directories, so a
// single directory that is still shared with the host fails under its own trace.
TEST(Sandbox, WritesStayInside) {
    ASSERT_EQ(runOutside({"true"}).exitCode, 0);  // so that a failing check below means "absent outside"
    // The process ID keeps the names in the shared scratch directories apart from those another
    // run may use.
    const std::string pid = std::to_string(getpid());
    const std::vector<std::string> paths = {
        "/var/run/ukesu-sandbox-proof-" + pid, "/etc/ukesu-proof", "/tmp/ukesu-sandbox-proof-" + pid,
        "/etc/init.d/ukesu-proof",             "/lib/lsb/ukesu-proof", "/usr/sbin/ukesu-proof",
        "/usr/bin/ukesu-proof",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        writeFile(p, "proof\n", 0644);
        EXPECT_EQ(readFile(p), "proof\n");
        RunResult host = runOutside({"test", "-e", p});
        // test exits with 1 for a false condition and with a higher number for an error of its
        // own, so the exact value is compared, not just non-zero.
        EXPECT_EQ(host.exitCode, 1) << host.err;
    }
    // A replaced and a deleted host file, and the test users, are invisible outside.
    writeFile("/etc/redhat-release", "sandbox\n", 0644);
    EXPECT_EQ(runOutside({"test", "-e", "/etc/redhat-release"}).exitCode, 1);
    // The sandbox must begin with the host's copy of this file, so the test needs a host that has
    // /etc/debian_version and no /etc/redhat-release.
    ASSERT_EQ(unlink("/etc/debian_version"), 0) << std::strerror(errno);
    EXPECT_FALSE(exists("/etc/debian_version"));
    EXPECT_EQ(runOutside({"test", "-f", "/etc/debian_version"}).exitCode, 0);
    for (const char* user : {kKesu.name, kAlice.name, kBob.name}) {
        // The count is checked rather than the exit code: grep prints 0 when it has read the file
        // without a match, but no count when it cannot read it. The "^" and ":" make the whole
        // name match, so a host user called bobby would not count as bob.
        RunResult host = runOutside({"grep", "-c", std::string("^") + user + ":", "/etc/passwd"});
        EXPECT_EQ(host.out, "0\n") << user;
    }
}

TEST(Sandbox, TestAccountsResolve) {
    for (const TestUser& u : {kKesu, kAlice, kBob}) {
        SCOPED_TRACE(u.name);
        passwd* pw = getpwnam(u.name);
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(pw->pw_uid, u.uid);
        EXPECT_EQ(pw->pw_gid, u.gid);
        EXPECT_EQ(access(pw->pw_dir, F_OK), 0);
        spwd* sp = getspnam(u.name);
        ASSERT_NE(sp, nullptr);
        std::string hash = sp->sp_pwdp;
        // "$6$" marks a SHA-512 crypt hash, the kind that openssl passwd -6 makes below.
        ASSERT_EQ(hash.rfind("$6$", 0), 0u);
        // The salt stands between the prefix and the next "$". In "$6$abc$xyz" that "$" is at
        // index 6, so three characters from index 3 are taken: "abc".
        std::string salt = hash.substr(3, hash.find('$', 3) - 3);
        // Hashing the known password again with the stored salt must give the stored hash, which
        // shows that the password really opens the account.
        RunResult check = run({"openssl", "passwd", "-6", "-salt", salt, u.password});
        EXPECT_EQ(check.out, hash + "\n");
    }
    struct {
        const char* group;
        gid_t gid;
        std::vector<std::string> members;
    } groups[] = {{kStaffGroup, kStaffGid, {"alice", "bob"}}, {kAuditGroup, kAuditGid, {"alice"}}};
    for (const auto& g : groups) {
        group* gr = getgrnam(g.group);
        ASSERT_NE(gr, nullptr) << g.group;
        EXPECT_EQ(gr->gr_gid, g.gid);
        std::vector<std::string> members;
        for (char** m = gr->gr_mem; *m; ++m) members.emplace_back(*m);
        // Comparing vectors checks the order too: alice must come before bob in the group entry.
        EXPECT_EQ(members, g.members);
    }
    // Host users other than system accounts are left out.
    setpwent();
    while (passwd* pw = getpwent()) {
        // IDs from 1000 to 1999 would belong to ordinary host users, while the test accounts start
        // at 2000. 65534 is the customary ID of nobody and may stay.
        if (pw->pw_uid >= 1000 && pw->pw_uid != 65534) {
            EXPECT_GE(pw->pw_uid, 2000u) << pw->pw_name;
        }
    }
    endpwent();
}

TEST(Sandbox, AddedUserCanLogIn) {
    addUser("carol", 2050, "carol-secret", {kStaffGroup});
    passwd* pw = getpwnam("carol");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 2050u);
    // id -Gn prints the primary group first. It is run as carol, so the group list that run() sets
    // up is tested along with the entries addUser wrote.
    RunResult id = run({"id", "-Gn"}, "", 10, {}, "", "carol");
    EXPECT_EQ(id.out, "carol kesustaff\n");
    group* staff = getgrnam(kStaffGroup);
    ASSERT_NE(staff, nullptr);
    // addUser appends to the member list, so carol follows alice and bob at index 2. Were she
    // missing, this slot would be the list's closing null pointer, which EXPECT_STREQ reports as a
    // mismatch.
    EXPECT_STREQ(staff->gr_mem[2], "carol");
}

TEST(Sandbox, StandInToolsRecordTheirCalls) {
    // The log is compared as a whole further down, so calls left by earlier tests must go first.
    clearToolCalls();
    // The script stores the action it was given, which makes a real run visible in a file. It
    // needs mode 0755 to be executable.
    writeFile("/etc/init.d/sbxdemo", "#!/bin/sh\necho \"$1\" > /tmp/sbxdemo.action\n", 0755);
    struct {
        std::vector<std::string> argv;
        int exitCode;
    } calls[] = {
        {{"/sbin/chkconfig", "--add", "sbxdemo"}, 0},
        {{"/sbin/service", "sbxdemo", "restart"}, 0},
        {{"/sbin/service", "nosuchservice", "start"}, 1},
        {{"/sbin/service", "../bin/true", "start"}, 1},
        {{"/usr/lib/lsb/remove_initd", "/etc/init.d/sbxdemo"}, 0},
        {{"/usr/sbin/update-rc.d", "sbxdemo", "defaults"}, 0},
        {{"/usr/bin/systemctl", "daemon-reload"}, 0},
    };
    // Refused calls are expected in the log as well: an unknown service and a name with a path in
    // it give exit code 1, yet are recorded like the others.
    std::vector<std::string> expected;
    for (const auto& c : calls) {
        RunResult r = run(c.argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.argv[0] << ": " << r.err;
        std::string line;
        // Arguments are joined with single blanks, as in "/sbin/service sbxdemo restart".
        for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
        expected.push_back(line);
    }
    EXPECT_EQ(toolCalls(), expected);
    EXPECT_EQ(readFile("/tmp/sbxdemo.action"), "restart\n");  // the service really ran its script
}

TEST(Sandbox, ProgramsAndCertificatePairAreInPlace) {
    // Asking as alice also covers the directories on the way, which she must be able to search;
    // root would get past their permissions.
    RunResult asAlice = run({"test", "-x", bin("ukesud")}, "", 10, {}, "", kAlice.name);
    EXPECT_EQ(asAlice.exitCode, 0) << bin("ukesud") << " not executable by an unprivileged user";
    struct stat key, cert;
    ASSERT_EQ(stat((certDir() + "/server-key.pem").c_str(), &key), 0);
    ASSERT_EQ(stat((certDir() + "/server-cert.pem").c_str(), &cert), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, set-ID and sticky
    // bits, so 0600 has to match exactly.
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    // Made by the program's generator, as an installation makes it, whatever pair the host may have.
    RunResult ext = run({"openssl", "x509", "-noout", "-ext", "subjectAltName,basicConstraints", "-in",
                         certDir() + "/server-cert.pem"});
    EXPECT_NE(ext.out.find("DNS:localhost"), std::string::npos) << ext.out;
    EXPECT_NE(ext.out.find("CA:FALSE"), std::string::npos) << ext.out;
}

TEST(Sandbox, RunFeedsInputAndSeparatesOutputs) {
    // One command covers four paths: cat returns the input, the variable goes to the error output
    // with its blank intact, the exit code comes back, and the two outputs stay apart.
    RunResult r = run({"sh", "-c", "cat; echo \"$SBX_X\" >&2; exit 3"}, "in put\n", 10, {{"SBX_X", "x y"}}, "/etc");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "in put\n");
    EXPECT_EQ(r.err, "x y\n");
    // HOME is not passed here, so it must come from bob's account entry and not from the test's
    // own environment.
    RunResult who = run({"sh", "-c", "id -u; pwd; echo $HOME"}, "", 10, {}, "/tmp", kBob.name);
    EXPECT_EQ(who.out, "2002\n/tmp\n/mnt/sbx/home/bob\n");
}

TEST(Sandbox, RunTimeoutKillsTheWholeGroupOnly) {
    // The shell leaves one sleep in the background and turns itself into a second one. Killing
    // just the direct child would let the first live on.
    RunResult r = run({"sh", "-c", "sleep 4321 & exec sleep 4321"}, "", 1);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    // The background sleep is no child of the test and cannot be waited for, so the process table
    // is polled until it is gone.
    EXPECT_TRUE(waitFor([] { return processesMatching("sleep 4321").empty(); }, 5s));
}

TEST(Sandbox, LoopbackHelpers) {
    int port = freePort();
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A socket that is bound but not yet listening must not count.
    EXPECT_FALSE(isListening(port));
    ASSERT_EQ(listen(lfd, 4), 0);
    EXPECT_TRUE(isListening(port));

    Conn client = connectLoopback(port);
    ASSERT_TRUE(client);
    // The handshake is finished by the kernel and the connection is already queued, so accept does
    // not block. Closing the listener afterwards leaves the accepted connection open.
    Conn server(accept(lfd, nullptr, nullptr));
    close(lfd);
    // The explicit length keeps the zero byte in the data; built from the literal alone, the
    // string would end after "ab".
    ASSERT_TRUE(client.send(std::string("ab\0cd", 5)));
    EXPECT_EQ(server.recvExactly(5), std::string("ab\0cd", 5));
    EXPECT_EQ(server.recvExactly(1, 100ms), "");  // nothing more: times out empty
    ASSERT_TRUE(server.send("reply"));
    // Closing right after sending checks that the client still receives the reply before it sees
    // the end of the stream.
    server.close();
    EXPECT_EQ(client.recvAll(), "reply");
    EXPECT_TRUE(client.waitClosed(1s));
    EXPECT_FALSE(isListening(port));
    // Nothing listens any more, so connectLoopback retries until its 200 ms are over and returns
    // an empty Conn.
    EXPECT_FALSE(connectLoopback(port, 200ms));
}

TEST(Sandbox, ProcessHelpers) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execlp("sleep", "sleep", "5678", static_cast<char*>(nullptr));
        // If exec fails, the child must end here, or it would carry on as a second copy of the
        // test program.
        _exit(127);
    }
    // Until exec has happened the child still shows the test's own command line, so the checks
    // below have to wait for the new one.
    EXPECT_TRUE(waitFor([&] { return cmdline(child) == "sleep 5678"; }, 5s));
    EXPECT_EQ(childrenOf(getpid()), std::vector<pid_t>{child});
    EXPECT_EQ(processesMatching("sleep 5678"), std::vector<pid_t>{child});
    EXPECT_TRUE(alive(child));
    kill(child, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !alive(child); }, 5s));  // a zombie counts as gone
    // The child is reaped only now, so that the check above meets it as a zombie.
    waitpid(child, nullptr, 0);
}
