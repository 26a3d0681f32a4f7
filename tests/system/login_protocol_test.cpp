// The login protocol on the wire, byte for byte, against a running service: refusals, silent closes,
// the restrictions of a port on the kind of login, the status page hand-off, and the login client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"

using namespace sbx;
using namespace std::string_literals;

namespace {

// Runs once before all tests. The service closes some connections while a test may still be
// sending; with SIGPIPE at its default, such a write would kill the whole test program instead of
// returning an error. A failed ASSERT here makes GoogleTest skip the tests, so none runs outside
// the sandbox.
class SignalEnv : public ::testing::Environment {
public:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(inSandbox()) << "run through tests/system/sandbox-run";
    }
};
// Initialized before main, hence before the tests run, as GoogleTest requires for environments.
// GoogleTest owns the object and deletes it; the variable exists only to make the call.
[[maybe_unused]] ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new SignalEnv);

// True when the log has these whole lines in this order (other lines may come between them).
bool inOrder(const std::string& log, const std::vector<std::string>& wanted) {
    const std::vector<std::string> all = lines(log);
    size_t next = 0;
    for (const std::string& line : all) {
        // Takes the earliest match for each wanted line, which is enough to find the sequence if
        // it exists. One log line satisfies one wanted line, so a line wanted twice must be logged
        // twice.
        if (next < wanted.size() && line == wanted[next]) ++next;
    }
    return next == wanted.size();
}

// Four bytes of length, highest first, then the text and a NUL that the length counts. "This
// server does not permit SSL connections" has 43 characters, so its length is 44, sent as 00 00 00
// 2C.
std::string lengthPrefixed(const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size() + 1);
    std::string wire = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                        static_cast<char>(length >> 8), static_cast<char>(length)};
    // The NUL is appended as a char; as the string literal "\0" it would add nothing.
    return wire + text + '\0';
}

// The answer to a login block that is turned down: 00 00 where an accepted login gets 00 01.
// Without the s suffix the literal would end at its first NUL and come out empty.
std::string refusal(const std::string& text) { return "\x00\x00"s + lengthPrefixed(text); }

// Distinctive enough that finding it in a log can only mean that a login's password was written
// there.
const std::string kPassword = "pw-never-logged-7";

// Built with the explicit size, because the 331-byte block can contain NULs at which a plain C
// string would end.
std::string block(const std::string& user, const std::string& startup) {
    const kesu::LoginBlock bytes = kesu::buildLoginBlock({user, kPassword, "protocol-test", startup, 0, 0});
    return std::string(bytes.data(), bytes.size());
}

// Carries neither -fms_server nor -odbc_server, so the service takes the login as interactive.
const std::string kInteractive = kesu::startupRecord("AP", "DB", "MENU", "");

// Sends `input`, stops sending, and returns everything the service sent until it closed.
std::string exchange(int port, const std::string& input) {
    Conn conn = connectLoopback(port);
    // Must not be empty: several rows expect an empty reply for a silent close, and a failed
    // connection would pass as one.
    if (!conn) return "<no connection>";
    conn.send(input);
    // Tells the service that no more input comes. An incomplete block is then seen as cut short,
    // and an engine reading its input reaches the end, so the read below can finish.
    conn.shutdownWrite();
    return conn.recvAll(10s);
}

std::unique_ptr<Service> startService(const std::map<std::string, std::string>& settings) {
    auto svc = std::make_unique<Service>("protosvc");
    for (const auto& [key, value] : settings) svc->set(key, value);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed start is therefore reported, but the caller still goes on with the returned service.
    EXPECT_TRUE(svc->start()) << svc->stderrText();
    return svc;
}

// One exchange and its reply. Input and reply are std::string because both can contain NUL bytes.
// A row that leaves out prefixOnly is compared in full.
struct Row {
    const char* name;
    std::string input;
    std::string expected;  // exact bytes; for an accepted login, the bytes the reply starts with
    bool prefixOnly = false;
};

void runRows(int port, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string reply = exchange(port, row.input);
        if (row.prefixOnly) {
            // A reply shorter than the expected start is compared as it is and fails; substr does
            // not throw here.
            EXPECT_EQ(reply.substr(0, row.expected.size()), row.expected) << reply;
        } else {
            EXPECT_EQ(reply, row.expected);
        }
    }
}

// The greeting names alice, so rows that expect it must log in as that user.
const std::string kAccepted = "\x00\x01Hello alice, this is the ukesud demo engine\n"s;

TEST(LoginProtocol, WirePathsWithTlsDisabled) {
    auto svc = startService({{"SSLMode", "disabled"}});
    // A request of 04 and a letter is answered before the block is read: 04 P to go on in plain,
    // 04 R to refuse, with a text for 04 S. A block whose user name begins with 04 gets 04 R as
    // well, because its opening bytes are taken for such a request.
    runRows(svc->port(), {
        {"plain login accepted: exactly 00 01, then the engine", block("alice", kInteractive), kAccepted, true},
        {"plain after 04 P", "\x04P" + block("alice", kInteractive), "\x04P" + kAccepted, true},
        {"plain after 04 p", "\x04p" + block("alice", kInteractive), "\x04P" + kAccepted, true},
        {"plain after 04 s", "\x04s" + block("alice", kInteractive), "\x04P" + kAccepted, true},
        {"TLS only refused", "\x04S" + block("alice", kInteractive),
         "\x04R\x00\x00\x00\x2C" "This server does not permit SSL connections\x00"s},
        {"unknown request letter", "\x04Q", "\x04R"},
        {"user name beginning with 04", block("\x04user", kInteractive), "\x04R"},
        {"one opening byte", "G", ""},
        {"five opening bytes", "GET /", ""},
        {"SSL request then five bytes", "\x04Pabcde", "\x04P"},
        {"block one byte short", block("alice", kInteractive).substr(0, 330), ""},
    });
    // The client can see the connection close before the log is written. After the wait, one copy
    // of the log serves all the checks below.
    EXPECT_TRUE(waitFor([&] { return contains(svc->serviceLogText(), "hex dump of 331 bytes"); }));
    const std::string log = svc->serviceLogText();
    // The dump is announced with the full block size of 331 although only 5 bytes were read, and
    // an empty line must follow it.
    EXPECT_TRUE(inOrder(log, {"login packet received...expected 331 read 5", "hex dump of 331 bytes", ""})) << log;
    EXPECT_TRUE(inOrder(log, {"  user     alice", "  passwd   42", "  host     protocol-test"})) << log;
    EXPECT_FALSE(contains(log, kPassword)) << log;
    // These are the codes of "pw-n", the start of kPassword, so the search above for the plain
    // text would miss them in a hex dump.
    EXPECT_FALSE(contains(log, "70 77 2D 6E")) << "the password's bytes in a dump";
}

TEST(LoginProtocol, PlainWhileTlsRequired) {
    auto svc = startService({{"SSLMode", "Required"}});
    // The two refusals are framed differently: a request gets 04 R before the text, a bare block
    // gets 00 00. The first text has 64 characters and a NUL, hence the length 41 hex, or 65.
    runRows(svc->port(), {
        {"plain only refused", "\x04P",
         "\x04R\x00\x00\x00\x41" "This server does not permit plaintext connections (SSL required)\x00"s},
        {"block without SSL request", block("alice", kInteractive),
         refusal("Unable to secure this connection - login failed")},
    });
    EXPECT_TRUE(waitFor([&] {
        return inOrder(svc->serviceLogText(), {"Can't secure this connection, client does not support SSL - login failed",
                                               "Unable to secure this connection - login failed"});
    }));
    // The status page needs no TLS.
    const std::string page = exchange(svc->port(), "GET / HTTP/1.0\r\n\r\n");
    // rfind with position 0 can match only at the very start, so this tests what the page begins
    // with.
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\n", 0), 0u) << page;
}

TEST(LoginProtocol, PortRestrictionsOnTheKindOfLogin) {
    const std::string fms = "KesuNET connections disabled on this port";
    const std::string odbc = "ODBC connections disabled on this port";
    const std::string interactive = "Interactive logins disabled on this port";
    {
        auto svc = startService(
            {{"ServiceDisableFMS", "true"}, {"ServiceDisableODBC", "true"}, {"ServiceDisableLogins", "true"}});
        // With all three settings on, the text of the refusal shows which kind the service
        // recognized. The marker may have more after it but must be in lower case.
        runRows(svc->port(), {
            {"KesuNET", block("alice", "-fms_server"), refusal(fms)},
            {"KesuNET marker with more after it", block("alice", "-fms_server -x"), refusal(fms)},
            {"ODBC", block("alice", "-odbc_server"), refusal(odbc)},
            {"interactive", block("alice", kInteractive), refusal(interactive)},
            {"marker in capitals is interactive", block("alice", "-FMS_SERVER"), refusal(interactive)},
        });
        // The rejection line follows the refusal on the wire, so it may still be on its way; lines of
        // the listener can fall between the two.
        const std::vector<std::vector<std::string>> expectedLines = {
            {fms, "-fms_server found in startup and disableFMS is TRUE - rejected"},
            {odbc, "-odbc_server found in startup and disableODBC is TRUE - rejected"},
            {interactive, "interactive logins are disabled - rejected"}};
        // Inside this loop the variable hides the lines() helper; inOrder is defined outside and
        // still calls the function.
        for (const auto& lines : expectedLines) {
            EXPECT_TRUE(waitFor([&] { return inOrder(svc->serviceLogText(), lines); })) << svc->serviceLogText();
        }
        // Refusals of this kind are not authentication failures.
        EXPECT_TRUE(contains(exchange(svc->port(), "GET / HTTP/1.0\r\n\r\n"), "Clients Rejected</td><td class=\"th\">0<"));
    }
    {
        // Only the first matching kind counts, and each setting guards its own kind.
        auto svc = startService({{"ServiceDisableLogins", "true"}, {"ServiceDisableFMS", "false"}});
        // If the interactive setting applied to every login, the first two rows would be refused
        // too.
        runRows(svc->port(), {
            {"ODBC allowed without its setting", block("alice", "-odbc_server"), kAccepted, true},
            {"KesuNET allowed unless the setting is true", block("alice", "-fms_server"), kAccepted, true},
            {"interactive refused", block("alice", kInteractive), refusal(interactive)},
        });
    }
}

TEST(LoginProtocol, StatusPageHandOff) {
    {
        auto svc = startService({});
        const std::string page = exchange(svc->port(), "GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\n", 0), 0u) << page;
        EXPECT_TRUE(contains(page, "</html>"));
        // In lower case these 18 bytes are no page request, only a login block that is far too
        // short, and the connection closes without a reply.
        EXPECT_EQ(exchange(svc->port(), "get / HTTP/1.0\r\n\r\n"), "") << "GET is case-sensitive";
    }
    {
        auto svc = startService({{"ServiceEnableHTTPdebug", "false"}});
        EXPECT_EQ(exchange(svc->port(), "GET / HTTP/1.0\r\n\r\n"), "");
    }
}

// The login client, end to end.
RunResult loginTool(int port, const std::vector<std::string>& options, const std::string& input,
                    const std::map<std::string, std::string>& env = {{"UKESU_PASSWORD", kPassword}}) {
    // Options go before the address, port and user. The password travels in the environment, by
    // default kPassword, and never on the command line.
    std::vector<std::string> argv = {bin("ukesu-login")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), "alice"});
    return run(argv, input, 20, env);
}

// Whatever a client puts in its fields reaches the service log as text: every control character, NUL included,
// shows as "?", in the block's lines and in the engine's environment and arguments made from them.
TEST(LoginProtocol, ClientControlCharactersReachTheLogAsQuestionMarks) {
    auto svc = startService({{"SSLMode", "disabled"}});
    // Filled in by hand because block() fixes the host, remap and version, which must carry
    // control characters here as well.
    kesu::LoginRequest request;
    request.user = "eve\x1b[31m";
    request.password = kPassword;
    request.host = "host\x1b]0;title\x07";
    // The last literal is split because \x9b1 would read the 1 as another hex digit. C2 9B is one
    // control character in UTF-8, so these six bytes show as the five characters p?1m?.
    request.startup = kesu::startupRecord("A\x7f", "DB", "\x1b[2Jt", "p\xc2\x9b" "1m\x01");
    request.remap = '\0';
    request.version = '\x9b';
    const kesu::LoginBlock bytes = kesu::buildLoginBlock(request);
    const std::string reply = exchange(svc->port(), std::string(bytes.data(), bytes.size()));
    EXPECT_EQ(reply.substr(0, 2), "\x00\x01"s) << reply;

    std::string log;
    // The assignment keeps the text of the latest poll, so the checks below look at the very log
    // in which the awaited line was found.
    EXPECT_TRUE(waitFor([&] { return contains(log = svc->serviceLogText(), "<null>\n"); })) << log;
    EXPECT_TRUE(inOrder(log, {"  user     eve?[31m", "  passwd   42", "  host     host?]0;title?", "  remap    ?",
                              "  startup  A? DB ?[2Jt     p?1m?" + std::string(24, ' '), "  version  ?", "\t$SYSUID=eve?[31m",
                              "\"-ap=A?\"", "\"-db=DB\"", "\"-type=?[2Jt\"", "\"-process=p?1m?\""}))
        << log;
    // Every byte is checked as unsigned; as a signed char, a byte from 0x80 up would be negative
    // and fail the comparison with 0x20.
    for (unsigned char c : log)
        EXPECT_TRUE((c >= 0x20 && c != 0x7f && c != 0x9b) || c == '\n' || c == '\t') << static_cast<int>(c) << log;
}

TEST(LoginProtocol, LoginClient) {
    auto svc = startService({{"SSLMode", "disabled"}, {"ServiceDisableODBC", "true"}});
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int exitCode;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
    };
    // The exit code tells who said no: 0 for a login that was served, 1 for a refusal by the
    // service, 2 for options the client itself rejects, such as the four bytes of ABCD in a field
    // of three.
    const std::vector<Case> cases = {
        {"plain, relayed", {"-ap=GL", "-db=DB1", "-type=MENU", "-process=main"}, 0,
         "Hello alice, this is the ukesud demo engine\n", ""},
        {"plain after P", {"-plain", "-fms_server"}, 0, "ARG", ""},
        {"TLS refused", {"-tls"}, 1, "", "This server does not permit SSL connections\n"},
        {"login refused", {"-odbc_server"}, 1, "", "ODBC connections disabled on this port\n"},
        {"field too wide", {"-ap=ABCD"}, 2, "", "Error - -ap is longer than 3 bytes\n"},
        {"kind and fields", {"-fms_server", "-ap=A"}, 2, "", "cannot be combined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = loginTool(svc->port(), c.options, "echo this line\n");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(r.out, c.out)) << r.out;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        if (c.exitCode == 0) {
            EXPECT_TRUE(contains(r.out, "echo this line\n")) << "relayed to the engine and back";
        }
    }
    // The startup fields must reach the engine as separate arguments. The space before and the
    // newline after pin the whole argument, so -db=DB1 would not match -db=DB10.
    const RunResult fields = loginTool(svc->port(), {"-ap=GL", "-db=DB1", "-type=MENU", "-process=main"}, "");
    for (const char* arg : {"-ap=GL", "-db=DB1", "-type=MENU", "-process=main"}) {
        EXPECT_TRUE(contains(fields.out, std::string(" ") + arg + "\n")) << fields.out;
    }

    // Without the variable and without a terminal there is no password to send.
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    // /dev/tty opens only for a process with a controlling terminal. With one, or with the
    // variable set in the test's own environment, the client could obtain a password, so the check
    // is skipped.
    if (tty >= 0) close(tty);
    if (tty < 0 && std::getenv("UKESU_PASSWORD") == nullptr) {
        // Calls run directly, since loginTool would supply the password.
        const RunResult none = run({bin("ukesu-login"), "127.0.0.1", std::to_string(svc->port()), "alice"}, "", 20);
        EXPECT_EQ(none.exitCode, 2);
        EXPECT_TRUE(contains(none.err, "UKESU_PASSWORD")) << none.err;
    }
    EXPECT_FALSE(contains(svc->serviceLogText(), kPassword));
}

}  // namespace

namespace {

// The client tells the two failures a user cannot see the reason of: a plain login where only TLS is taken, and an
// accepted login whose engine never started (here: its program vanished after the service started).
TEST(LoginProtocol, LoginClientSaysWhatWentWrong) {
    const std::string hint =
        "Hint - this service takes TLS logins only: log in again with -tls (and -cafile=FILE to trust its certificate)\n";
    {
        auto svc = startService({{"SSLMode", "required"}});
        // Without options the client sends its block at once; with -plain it asks with 04 P first.
        // The refusals arrive in different framing, yet both must end in status 1 with the
        // service's text and the hint.
        const RunResult block = loginTool(svc->port(), {}, "");
        EXPECT_EQ(block.exitCode, 1);
        EXPECT_EQ(block.err, "Unable to secure this connection - login failed\n" + hint);
        const RunResult request = loginTool(svc->port(), {"-plain"}, "");
        EXPECT_EQ(request.exitCode, 1);
        EXPECT_EQ(request.err, "This server does not permit plaintext connections (SSL required)\n" + hint);
    }
    {
        ServiceDir engineDir("engine");
        const std::string engine = engineDir.path() + "/vanishing-engine";
        // A copy, so that the unlink below does not remove the real demo engine; mode 0755 keeps
        // it executable.
        writeFile(engine, readFile(bin("ukesu-demo-engine")), 0755);
        auto svc = startService({{"SSLMode", "disabled"}, {"KesuExecutable", engine}});
        // Deleted only after the start, so the service comes up with a valid program and fails
        // when the login needs it. If the file stayed, the engine would run and the checks below
        // would be pointless.
        ASSERT_EQ(::unlink(engine.c_str()), 0);
        const RunResult r = loginTool(svc->port(), {}, "");
        // Status 2 and not 1, because the service did accept the login.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error - accepted, but the engine did not start; see the service log of 127.0.0.1\n");
    }
}

}  // namespace
