/*
 * Renders whole status responses from a hand-filled configuration and login counter and compares
 * them as text. The fixture sets up the settings and the environment for each test; a test may
 * then change an entry or count a login and render again to see the effect. The row helpers spell
 * out the expected HTML, so one search checks key, shown value and markup together. The last test
 * counts logins in forked children and looks for the sums in the parent's page.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/service_totals.h"
#include "daemon/status_page.h"
#include "util/version.h"

namespace {

std::string row(const std::string& key, const std::string& value) {
    return "<tr><td class=\"tb\">" + key + "</td><td class=\"tb\">" + value + "</td></tr>\n";
}

class StatusPage : public ::testing::Test {
protected:
    void SetUp() override {
        // The entries cover the different treatments: a key with a leading asterisk is left out,
        // markup is escaped, a passphrase is masked, an empty value becomes a non-breaking space,
        // and a plain value shows as it is.
        config.m_values = {
            {"*Daemonize", "false"},
            {"DisplayName", "Sales <script>alert('x')</script> & co"},
            {"ServerPrivateKeyPassphrase", "hunter2"},
            {"ServiceDisableODBC", ""},
            {"SockPort", "8060"},
        };
        config.m_environment = {{"*HIDDEN", "x"}, {"EMPTY", ""}, {"PATH", "/bin"}};
    }
    std::string response() const { return statusPageResponse("sales8060", config, logins); }

    CKesuDConfig config;
    LoginCounter logins;
};

TEST(HtmlEscape, EscapesMarkupCharacters) {
    // Each character is escaped once: "<" gives "&lt;", and the ampersand of that entity must not
    // turn into "&amp;lt;".
    EXPECT_EQ(htmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
    EXPECT_EQ(htmlEscape("plain text"), "plain text");
    EXPECT_EQ(htmlEscape(""), "");
}

TEST_F(StatusPage, HeaderAndFixedRows) {
    const std::string page = response();
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the response begins with exactly this text.
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\nServer: kesudsvc\nContent-Type: text/html\n\n"
                         "<html><head><title>sales8060 Status</title></head><body>\n"
                         "<STYLE TYPE=\"text/css\"> \n",
                         0),
              0u);
    // The header lines and the blank line after them end in a bare line feed, and no carriage
    // return appears in the body either.
    EXPECT_EQ(page.find('\r'), std::string::npos);
    EXPECT_NE(page.find("<H1>sales8060</H1>\n"), std::string::npos);
    EXPECT_NE(page.find("<tr><td class=\"th\">Version</td><td class=\"th\">" + std::string(programVersion()) +
                        "</td></tr>\n"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><td class=\"th\">Process ID</td><td class=\"th\">" + std::to_string(getpid()) +
                        "</td></tr>\n"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><td>Configuration Options:</td><td>&nbsp;</td></tr>\n"), std::string::npos);
    EXPECT_NE(page.find("<tr><td>Environment Variables:</td><td>&nbsp;</td></tr>\n"), std::string::npos);
    EXPECT_TRUE(page.ends_with("</table>\n</body></html>\n"));
}

TEST_F(StatusPage, RowsAreEscapedMaskedAndHiddenKeysLeftOut) {
    const std::string page = response();
    // Searched without the asterisk, so the key may not appear with its marker stripped either.
    EXPECT_EQ(page.find("Daemonize"), std::string::npos);
    EXPECT_EQ(page.find("HIDDEN"), std::string::npos);
    EXPECT_EQ(page.find("hunter2"), std::string::npos);
    EXPECT_EQ(page.find("/bin"), std::string::npos);  // engine environment values may be secrets
    EXPECT_EQ(page.find("<script>"), std::string::npos);

    // One unbroken string, so it also fixes the order of the rows, the environment heading right
    // after the last setting, and that nothing else stands between them or before the end of the
    // table.
    const std::string rows = row("DisplayName", "Sales &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; co") +
                             row("ServerPrivateKeyPassphrase", "********") + row("ServiceDisableODBC", "&nbsp;") +
                             row("SockPort", "8060") +
                             "<tr><td>Environment Variables:</td><td>&nbsp;</td></tr>\n" + row("EMPTY", "&nbsp;") +
                             row("PATH", "********") + "</table>\n";
    EXPECT_NE(page.find(rows), std::string::npos) << page;
}

// The page names no file that holds a secret, whoever may see it; what is not a secret stays readable.
TEST_F(StatusPage, PathsOfSecretFilesNeverShow) {
    const struct {
        const char* key;
        const char* value;
        const char* shown;
    } cases[] = {
        {"AuthenticationMethod", "HT-User(/srv/secret/users.pw)", "HT-User(********)"},
        {"AuthenticationMethod", "ht-user(/srv/secret/users.pw)", "ht-user(********)"},
        {"AuthenticationMethod", "HT-User/srv/secret/users.pw", "HT-User(********)"},
        {"AuthenticationMethod", "OS-User", "OS-User"},
        {"ServerPrivateKeyFile", "/srv/secret/server.key", "********"},
        {"ServerCertificateFile", "/etc/ukesud/server.crt", "/etc/ukesud/server.crt"},
        {"TrustedCAFile", "/etc/ukesud/clients-ca.pem", "/etc/ukesud/clients-ca.pem"},
    };
    for (const auto& c : cases) {
        // Settings from earlier cases stay in place unless the same key is set again, so the
        // search for the secret directory below covers those rows too.
        config.m_values[c.key] = c.value;
        const std::string page = response();
        EXPECT_NE(page.find(row(c.key, c.shown)), std::string::npos) << c.value << "\n" << page;
        EXPECT_EQ(page.find("/srv/secret"), std::string::npos) << c.value;
    }
}

// A passphrase that is not set shows as empty rather than as asterisks, so the page still tells
// set from unset.
TEST_F(StatusPage, EmptyPassphraseStaysEmpty) {
    config.m_values["ServerPrivateKeyPassphrase"] = "";
    EXPECT_NE(response().find(row("ServerPrivateKeyPassphrase", "&nbsp;")), std::string::npos);
}

std::string totalsRows(const std::string& served, const std::string& rejected) {
    return "<tr><td class=\"th\">Clients Served</td><td class=\"th\">" + served +
           "</td></tr>\n<tr><td class=\"th\">Clients Rejected</td><td class=\"th\">" + rejected + "</td></tr>\n";
}

// The totals must include what other processes counted, not this process's own counters.
TEST_F(StatusPage, TotalsCountedByOtherProcessesShow) {
    EXPECT_NE(response().find(totalsRows("0", "0")), std::string::npos);

    // Must come before the forks: a child's writes to ordinary memory stay in its own copy, and
    // the parent would go on showing zeros.
    logins.share();
    // Two accepted and three refused logins give the "2" and "3" expected below. The children use
    // different transports, so the page has to add these up.
    for (bool accepted : {true, false, false, true, false}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (accepted)
                logins.accept(Transport::Plain);
            else
                logins.refuse(LoginRefusal::Authentication, Transport::Tls);
            // Leaves at once, without running exit handlers, flushing buffers copied from the
            // parent or going on with the remaining tests in the child.
            _exit(0);
        }
        int status = 0;
        // Waiting for each child ensures that its login is counted before the page is rendered.
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    EXPECT_NE(response().find(totalsRows("2", "3")), std::string::npos);

    // The parent adds to the same totals as its children: served goes from 2 to 3, while rejected
    // stays at 3.
    logins.accept(Transport::Tls);
    logins.refuse(LoginRefusal::TlsRequired, Transport::Plain);  // refused before authentication: not on the page
    EXPECT_NE(response().find(totalsRows("3", "3")), std::string::npos);
}

}  // namespace
