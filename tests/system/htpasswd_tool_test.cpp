// Password files made by the htpasswd program, with the commands the administrator's guide gives,
// are accepted by HT-User logins; the formats the guide calls unusable are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// Builds a password file by running htpasswd once per table row, starts one service on that file,
// then logs in as each user, first with the right password and then with an x added to it. The
// login step sends a login block and reads the verdict; a failed send becomes a refusal with a
// text of its own.
kesu::Verdict login(int port, const std::string& user, const std::string& password) {
    kesu::Connection conn("127.0.0.1", port, 10);
    const kesu::LoginBlock block = kesu::buildLoginBlock({user, password, "h", "", 0, 0});
    if (!conn.sendAll(block.data(), block.size())) return {false, "connection closed before the login"};
    return conn.readVerdict();
}

}  // namespace

TEST(HtpasswdTool, EntriesMadeByHtpasswdLogIn) {
    ASSERT_TRUE(inSandbox());
    ServiceDir files("pwfiles");
    const std::string file = files.path() + "/users.pw";
    // -b takes the password from the command line: fine for a test, not for people.
    const struct {
        std::vector<std::string> command;
        const char* user;
        const char* password;
        const char* hashPrefix;
        bool accepted;
    } cases[] = {
        {{"htpasswd", "-c", "-B", "-b", file, "alice", "alice-pw"}, "alice", "alice-pw", "$2y$", true},
        {{"htpasswd", "-B", "-b", file, "bob", "bob-pw"}, "bob", "bob-pw", "$2y$", true},
        {{"htpasswd", "-m", "-b", file, "carol", "carol-pw"}, "carol", "carol-pw", "$apr1$", true},
        {{"htpasswd", "-s", "-b", file, "sha", "sha-pw"}, "sha", "sha-pw", "{SHA}", false},
        {{"htpasswd", "-p", "-b", file, "plain", "plain-pw"}, "plain", "plain-pw", "plain-pw", false},
    };
    // The rows must run in this order: -c creates the file and the later commands add their
    // entries to it.
    for (const auto& c : cases) {
        const RunResult made = run(c.command);
        ASSERT_TRUE(made.ok()) << "htpasswd (package apache2-utils) failed: " << made.err;
    }
    // Confirms which scheme each command wrote, so that a verdict below belongs to that format.
    // Carol's entry must contain carol:$apr1$, while the plain row has no scheme mark and is
    // matched by its password.
    const std::string text = readFile(file);
    for (const auto& c : cases)
        EXPECT_NE(text.find(std::string(c.user) + ":" + c.hashPrefix), std::string::npos) << text;

    Service svc("htpwsvc");
    svc.set("AuthenticationMethod", "HT-User(" + file + ")");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(login(svc.port(), c.user, c.password).accepted, c.accepted);
        const kesu::Verdict wrong = login(svc.port(), c.user, std::string(c.password) + "x");
        EXPECT_FALSE(wrong.accepted);
        EXPECT_FALSE(wrong.text.empty());
    }
}
