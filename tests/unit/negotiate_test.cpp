/*
 * Plays a client against the service's login negotiation over local socket pairs and compares the
 * bytes sent back, the reported outcome, the log and the counters. The fixture gives each test a
 * fresh log in a temporary directory and a configuration to change. Its exchange helpers send the
 * whole input, half-close, run the service's side in the same thread and collect the reply once
 * that side has closed. Later tests go on to the verdict, the totals and the start of the engine.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/connection.h"
#include "daemon/service_totals.h"
#include "kesu_client.h"
#include "net/negotiate.h"
#include "util/unique_fd.h"

namespace {

using namespace std::string_literals;

// Builds the text part of a refusal: four length bytes, highest first, then the text and its NUL.
// The length counts the NUL, so "No such user" with 12 characters starts with 00 00 00 0D and
// takes 17 bytes.
std::string lengthPrefixed(const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size() + 1);
    std::string wire;
    wire += static_cast<char>(length >> 24);
    wire += static_cast<char>(length >> 16);
    wire += static_cast<char>(length >> 8);
    wire += static_cast<char>(length);
    return wire + text + '\0';
}

// The s suffix matters: a plain literal would be taken as a C string that ends at its first NUL,
// and both zero bytes would be lost from the expected reply.
std::string refusal(const std::string& text) { return "\x00\x00"s + lengthPrefixed(text); }

std::string block(const std::string& user, const std::string& password, const std::string& startup) {
    kesu::LoginRequest request;
    request.user = user;
    request.password = password;
    request.host = "workstation";
    request.startup = startup;
    request.remap = 'r';
    request.version = 'v';
    kesu::LoginBlock bytes = kesu::buildLoginBlock(request);
    return std::string(bytes.data(), bytes.size());
}

class Negotiation : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // only after the call.
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "negotiateXXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_logPath = m_dir + "/svc.log";
        ASSERT_TRUE(m_log.open(m_logPath));
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Runs `serve` on the service's end of a connection whose client sends `input`
    // and then stops sending; returns every byte the service sent before it closed.
    template <typename Serve>
    std::string exchange(const std::string& input, Serve serve) {
        // The client says everything before the service runs, so the input must fit the socket's
        // buffer: nobody reads while send waits. The half-close puts an end of input behind the
        // last byte, which lets the service see a short block as short instead of waiting for
        // more.
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd client(fds[1]);
        EXPECT_EQ(send(client.get(), input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
        shutdown(client.get(), SHUT_WR);
        {
            // The inner scope ends the service's side before the reply is read; the check for a
            // closed connection below depends on it.
            CSocket socket(fds[0]);
            serve(socket);
        }
        std::string reply;
        char buffer[4096];
        ssize_t got;
        while ((got = recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) reply.append(buffer, got);
        // Closing with unread input resets the connection instead of ending it.
        EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "the service must have closed the connection";
        return reply;
    }

    // The negotiation alone; its outcome is kept in m_outcome.
    std::string exchange(const std::string& input) {
        return exchange(input, [&](CSocket& socket) {
            tmnet_login_blk login{};
            // The leading :: picks the type that negotiateLogin returns; inside the fixture the
            // bare name Negotiation means the fixture itself.
            const ::Negotiation result = negotiateLogin(negotiationSettingsFrom(m_config), m_tls.get(), m_log, socket, login);
            m_outcome = result.outcome;
            m_headOnly = result.headOnly;
            m_user = loginText(login.login_user);
        });
    }

    std::string log() {
        std::ifstream in(m_logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    CKesuDConfig m_config;
    // Stays empty in these tests, so negotiateLogin is given a null context and behaves as a
    // service without TLS.
    SslCtxPtr m_tls;
    ServiceLog m_log;
    Negotiated m_outcome = Negotiated::Ended;
    bool m_headOnly = false;
    std::string m_user;
    std::string m_dir;
    std::string m_logPath;
};

// Each input ends inside negotiateLogin. The expected bytes are the complete reply, and an empty
// string means that the connection closes without an answer. A client that sends 04 P and then a
// forbidden login receives the 04 P first and the refusal after it.
TEST_F(Negotiation, WirePathsThatEndBeforeAuthentication) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config;
        std::string input;
        std::string expected;
    };
    const std::string interactive = block("alice", "pw", kesu::startupRecord("ap", "db", "type", "proc"));
    // Configuration values count in any of the letter cases used here, such as Required and
    // required or TRUE and true. The startup marker is compared exactly, so -FMS_SERVER is taken
    // for an interactive login.
    const std::vector<Case> cases = {
        {"TLS asked while disabled", {}, "\x04S", "\x04R"s + lengthPrefixed("This server does not permit SSL connections")},
        {"plain asked while TLS required", {{"SSLMode", "Required"}}, "\x04P",
         "\x04R"s + lengthPrefixed("This server does not permit plaintext connections (SSL required)")},
        {"unknown request letter", {}, "\x04x", "\x04R"},
        {"user name starting with 04 is an SSL request", {}, block("\x04Zed", "pw", ""), "\x04R"},
        {"plain login while TLS required", {{"SSLMode", "required"}}, interactive,
         refusal("Unable to secure this connection - login failed")},
        {"interactive logins disabled", {{"ServiceDisableLogins", "TRUE"}}, interactive,
         refusal("Interactive logins disabled on this port")},
        {"plain after P, then interactive disabled", {{"ServiceDisableLogins", "true"}}, "\x04P" + interactive,
         "\x04P"s + refusal("Interactive logins disabled on this port")},
        {"plain after p", {{"ServiceDisableLogins", "true"}}, "\x04p" + interactive,
         "\x04P"s + refusal("Interactive logins disabled on this port")},
        {"plain after s without TLS, KesuNET disabled", {{"ServiceDisableFMS", "true"}},
         "\x04s" + block("bob", "pw", "-fms_server"), "\x04P"s + refusal("KesuNET connections disabled on this port")},
        {"KesuNET marker is a prefix", {{"ServiceDisableFMS", "true"}}, block("bob", "pw", "-fms_server --more"),
         refusal("KesuNET connections disabled on this port")},
        {"ODBC disabled", {{"ServiceDisableODBC", "True"}}, block("bob", "pw", "-odbc_server"),
         refusal("ODBC connections disabled on this port")},
        {"marker in capitals is interactive", {{"ServiceDisableFMS", "true"}, {"ServiceDisableLogins", "true"}},
         block("bob", "pw", "-FMS_SERVER"), refusal("Interactive logins disabled on this port")},
        {"GET with the status page disabled", {{"ServiceEnableHTTPdebug", "FALSE"}}, "GET / HTTP/1.0\r\n\r\n", ""},
        {"one byte", {}, "\x01", ""},
        {"five bytes", {}, "abcde", ""},
        {"SSL request then four bytes", {}, "\x04Pabcd", "\x04P"},
        {"short block", {}, interactive.substr(0, 330), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh object: otherwise SSLMode from the second case would stay in
        // force and refuse the plain logins after it.
        m_config = CKesuDConfig();  // the defaults, as after a load
        for (const auto& [key, value] : c.config) m_config[key] = value;
        EXPECT_EQ(exchange(c.input), c.expected);
        EXPECT_EQ(m_outcome, Negotiated::Ended);
    }
}

// What the negotiation hands on sends nothing yet: authentication or the status page answers.
TEST_F(Negotiation, HandsOnLoginsAndStatusRequests) {
    const std::string interactive = block("alice", "pw", kesu::startupRecord("ap", "db", "type", "proc"));
    EXPECT_EQ(exchange(interactive), "");
    EXPECT_EQ(m_outcome, Negotiated::Login);
    EXPECT_EQ(exchange("\x04P" + block("bob", "pw", "-odbc_server")), "\x04P");
    EXPECT_EQ(m_outcome, Negotiated::Login);
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(m_outcome, Negotiated::StatusPage);
}

// Requests with other methods are told from login blocks by the method's name and blank: HEAD gets the header of
// what GET would get, the rest a refusal, each once the request's header has been read.
TEST_F(Negotiation, OtherHttpMethodsAreToldFromLoginBlocks) {
    // The last two rows are near misses: DELETED differs from DELETE only where the blank would
    // be, and OPTIONSX begins with all of OPTIONS. Both must come out as logins, so comparing the
    // letters without the blank is not enough.
    struct Case {
        const char* name;
        std::string input;
        Negotiated outcome;
        bool headOnly;
    } const cases[] = {
        {"HEAD of the page", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", Negotiated::StatusPage, true},
        {"HEAD of another path", "HEAD /status HTTP/1.0\r\n\r\n", Negotiated::StatusPage, true},
        {"HEAD of the figures", "HEAD /metrics HTTP/1.1\r\n\r\n", Negotiated::Metrics, true},
        {"POST", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Negotiated::MethodNotAllowed, false},
        {"OPTIONS, a name longer than the opening", "OPTIONS * HTTP/1.1\r\n\r\n", Negotiated::MethodNotAllowed, false},
        {"DELETE", "DELETE /x HTTP/1.1\r\n\r\n", Negotiated::MethodNotAllowed, false},
        {"HEAD with no request line", "HEAD nonsense\r\n\r\n", Negotiated::Ended, false},
        {"a login whose user begins like a method", block("DELETED", "pw", ""), Negotiated::Login, false},
        {"a login whose user begins like a long method", block("OPTIONSX", "pw", ""), Negotiated::Login, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_config = CKesuDConfig();
        EXPECT_EQ(exchange(c.input), "");
        EXPECT_EQ(m_outcome, c.outcome);
        EXPECT_EQ(m_headOnly, c.headOnly);
    }
    // Holds the name from the last row, so OPTIONSX has to stay last in the table. It shows that
    // the bytes examined for a method still form the beginning of the login block.
    EXPECT_EQ(m_user, "OPTIONSX");

    m_config["ServiceEnableHTTPdebug"] = "false";
    EXPECT_EQ(exchange("HEAD / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(m_outcome, Negotiated::Ended);
}

TEST_F(Negotiation, LogsTheBlockWithoutThePassword) {
    m_config["ServiceDisableLogins"] = "true";
    const std::string password = "Sup3rSecretPassw0rd!!";  // the full 21 bytes, no NUL
    ASSERT_EQ(password.size(), 21u);
    // The user name fills its 21 bytes too. Code that looked for a NUL would run on from the user
    // into the password and log both.
    exchange(block(std::string(21, 'u'), password, kesu::startupRecord("AP", "DB", "TYPE", "PROCESS")));
    const std::string text = log();
    EXPECT_EQ(text.find("Sup3r"), std::string::npos);
    // The passwd line reads 42 for 21 characters here and for "pw" in the next test, so it does
    // not give away the password's length. The blanks after TYPE and PROCESS are part of the
    // logged record.
    EXPECT_NE(text.find("negotiateLogin - connected to client\n"
                        "negotiateLogin - netLogin assembly complete\n"
                        "  user     " + std::string(21, 'u') + "\n"
                        "  passwd   42\n"
                        "  host     workstation\n"
                        "  remap    r\n"
                        "  startup  AP DB TYPE      PROCESS                       \n"
                        "  version  v\n"
                        "Interactive logins disabled on this port\n"
                        "interactive logins are disabled - rejected\n"),
              std::string::npos)
        << text;
}

// A line break in a client's field must not start a forged line of its own, and no
// other control character (an escape sequence, NUL, C1) may reach the log either.
TEST_F(Negotiation, ClientFieldsCannotForgeLogLines) {
    m_config["ServiceDisableLogins"] = "true";
    kesu::LoginRequest request;
    request.user = "eve\nERROR: forged";
    request.password = "pw";
    request.host = "\x1b]0;owned\x07\x1b[2J";
    // The literal is split after \x9b because a hex escape swallows every hex digit that follows,
    // and 31 would be drawn into it. In the log the three bytes 7F C2 9B become two question
    // marks: one for DEL and one for the UTF-8 pair that encodes the control character 9B.
    request.startup = "-x\r\nERROR: also forged\x7f\xc2\x9b" "31m";
    request.remap = '\0';
    request.version = '\x9b';
    const kesu::LoginBlock bytes = kesu::buildLoginBlock(request);
    exchange(std::string(bytes.data(), bytes.size()));
    const std::string text = log();
    EXPECT_EQ(text.find("\nERROR: "), std::string::npos) << text;
    EXPECT_NE(text.find("  user     eve?ERROR: forged\n"
                        "  passwd   42\n"
                        "  host     ?]0;owned??[2J\n"
                        "  remap    ?\n"
                        "  startup  -x??ERROR: also forged??31m\n"
                        "  version  ?\n"),
              std::string::npos)
        << text;
    // Without the cast a byte such as C2 would be negative where char is signed, and would count
    // as below 0x20.
    for (char c : text) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == '\x7f') << text;
}

TEST_F(Negotiation, ShortBlockLogsTheDumpWithThePasswordBlanked) {
    const std::string password = "ABCDEFGHIJKLMNOPQRSTU";
    // Sends 330 of the block's 331 bytes, which includes the whole password. The dump lists 331
    // bytes all the same, hence the size checked below.
    exchange(block("carol", password, "").substr(0, 330));
    const std::string text = log();
    EXPECT_EQ(text.find("ABCDEFG"), std::string::npos);
    // The password begins at offset 21, the sixth entry in the second row of sixteen. Its first
    // four bytes would therefore stand side by side in one row, where this search finds them.
    EXPECT_EQ(text.find("41 42 43 44"), std::string::npos) << "the password in hex";
    const std::string header = "login packet received...expected 331 read 5\nhex dump of 331 bytes\n\n";
    const size_t at = text.find(header);
    ASSERT_NE(at, std::string::npos) << text;

    std::istringstream rows(text.substr(at + header.size()));
    std::vector<int> bytes;
    std::string row;
    // Turns the dump back into numbers until an empty row or the end of the log. 331 bytes make
    // twenty rows of sixteen and one of eleven.
    while (std::getline(rows, row) && !row.empty()) {
        std::istringstream entries(row);
        std::string entry;
        while (entries >> entry) bytes.push_back(std::stoi(entry, nullptr, 16));
    }
    ASSERT_EQ(bytes.size(), 331u);
    // Bytes 21 to 41 are the password field. The c of carol and the w of workstation, which
    // follows directly at 42, show that nothing beyond the field was blanked there.
    EXPECT_EQ(bytes[0], 'c');
    for (int i = 21; i < 42; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(bytes[42], 'w');
}

TEST_F(Negotiation, TlsRefusalsAndPlainPathsLogNothingBeyondTheConnection) {
    m_config["SSLMode"] = "required";
    exchange("\x04P");
    exchange("GET ");
    EXPECT_EQ(log(), "negotiateLogin - connected to client\nnegotiateLogin - connected to client\n");
}

TEST_F(Negotiation, PlainLoginWhileTlsRequiredLogsBothLines) {
    m_config["SSLMode"] = "REQUIRED";
    // Both lines go to the log, but the client is sent only the second, as the matching case in
    // the first test shows.
    exchange(block("dave", "pw", ""));
    EXPECT_NE(log().find("Can't secure this connection, client does not support SSL - login failed\n"
                         "Unable to secure this connection - login failed\n"),
              std::string::npos);
}

// Calls negotiateSSLType directly, so a bool can claim a TLS context without one being made. By
// the table, P and S insist on their transport and are refused with a text if they cannot have it.
// With p and s the other transport will do: p becomes TLS if that is required and a context
// exists, s becomes plain without a context. Refusals to p, x and NUL are the bare bytes 04 R.
TEST_F(Negotiation, AnswersEachSSLRequestLetter) {
    struct Case {
        char letter;
        bool context;
        bool required;
        std::string wire;
        eSSLRequest result;
    };
    const std::vector<Case> cases = {
        {'P', false, true, "\x04R"s + lengthPrefixed("This server does not permit plaintext connections (SSL required)"),
         SSL_REJECT_CONN},
        {'P', true, false, "\x04P", SSL_DISABLE_SSL},
        {'S', true, false, "\x04S", SSL_REQUIRE_SSL},
        {'S', false, false, "\x04R"s + lengthPrefixed("This server does not permit SSL connections"), SSL_REJECT_CONN},
        {'p', true, true, "\x04S", SSL_REQUIRE_SSL},
        {'p', true, false, "\x04P", SSL_DISABLE_SSL},
        {'p', false, true, "\x04R", SSL_REJECT_CONN},
        {'s', true, false, "\x04S", SSL_REQUIRE_SSL},
        {'s', false, false, "\x04P", SSL_DISABLE_SSL},
        {'\0', true, false, "\x04R", SSL_REJECT_CONN},
        {'x', false, false, "\x04R", SSL_REJECT_CONN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("letter ") + c.letter + (c.context ? " with context" : " without context") +
                     (c.required ? ", required" : ""));
        m_config = CKesuDConfig();  // the defaults, as after a load
        if (c.required) m_config["SSLMode"] = "required";

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd client(fds[1]);
        eSSLRequest result;
        {
            CSocket server(fds[0]);
            result = negotiateSSLType(m_config.isSSLRequired(), c.context, server, c.letter);
        }
        std::string reply(256, '\0');
        // MSG_WAITALL would hold out for all 256 bytes; it returns with fewer because the server's
        // end was closed with the scope above.
        ssize_t got = recv(client.get(), reply.data(), reply.size(), MSG_WAITALL);
        reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
        EXPECT_EQ(reply, c.wire);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(Negotiation, VerdictRecords) {
    LoginCounter logins;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd client(fds[1]);
    {
        CSocket server(fds[0]);
        // Both verdicts can share one connection only in this order: an acceptance leaves the
        // socket open, while a refusal closes it, which the check on getSocket confirms.
        deliverVerdict(m_log, logins, server, AuthVerdict::accept(), Transport::Tls);
        deliverVerdict(m_log, logins, server, AuthVerdict::refuse("No such user", "User not found in the file"),
                       Transport::Plain);
        EXPECT_EQ(server.getSocket(), -1);
    }
    std::string reply(256, '\0');
    ssize_t got = recv(client.get(), reply.data(), reply.size(), MSG_WAITALL);
    reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_EQ(reply, "\x00\x01"s + refusal("No such user"));
    EXPECT_EQ(log(), "User not found in the file\n");
    EXPECT_EQ(logins.served(), 1u);
    EXPECT_EQ(logins.rejected(), 1u);
    const ServiceTotals& totals = logins.totals();
    EXPECT_EQ(totals.accepted[unsigned(Transport::Tls)], 1u);
    EXPECT_EQ(totals.refused[unsigned(LoginRefusal::Authentication)][unsigned(Transport::Plain)], 1u);
}

// A client that holds its verdict may ask for the status page at once: the totals must show the verdict by then.
// A full send buffer holds the verdict back until the client reads, so a count made after sending never comes.
TEST_F(Negotiation, VerdictsAreCountedBeforeTheyAreSent) {
    LoginCounter logins;
    logins.share();
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd client(fds[1]);
        const int server = fds[0];
        ASSERT_EQ(fcntl(server, F_SETFL, O_NONBLOCK), 0);
        const std::string filler(4096, 'f');
        // Sends until the buffer is full, without blocking so that the loop can end. Blocking mode
        // is restored afterwards, so the verdict's own send has to wait for the client to read.
        while (send(server, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
        }
        ASSERT_EQ(fcntl(server, F_SETFL, 0), 0);

        // This CSocket takes over the descriptor and closes it after the verdict; that close ends
        // the client's reading loop below.
        std::thread sender([&] {
            CSocket socket(server);
            deliverVerdict(m_log, logins, socket,
                           accepted ? AuthVerdict::accept() : AuthVerdict::refuse("No such user"), Transport::Plain);
        });
        bool counted = false;
        // Polls at most 500 times at 10 ms, about five seconds. Served rises in the first round
        // and rejected in the second, each once, so 1 is the value to wait for in both.
        for (int i = 0; i < 500 && !(counted = (accepted ? logins.served() : logins.rejected()) == 1); ++i)
            usleep(10000);
        // Must not become an ASSERT: returning here would destroy a thread that is still joinable,
        // which terminates the program.
        EXPECT_TRUE(counted) << "the verdict is on its way while its count is not";
        char buffer[4096];
        // Has to come before join, since the sender stays blocked until this loop makes room in
        // the buffer.
        while (recv(client.get(), buffer, sizeof buffer, 0) > 0) {
        }
        sender.join();
    }
    EXPECT_EQ(logins.served(), 1u);
    EXPECT_EQ(logins.rejected(), 1u);
}

// An abandoned login gets no reply and no count; its line still reaches the log.
TEST_F(Negotiation, AbandonedVerdictSendsNothing) {
    LoginCounter logins;
    AuthVerdict abandoned;
    abandoned.outcome = AuthVerdict::Outcome::Abandoned;
    abandoned.logLines = {"ERROR: gave up"};
    EXPECT_EQ(exchange("", [&](CSocket& socket) { deliverVerdict(m_log, logins, socket, abandoned, Transport::Plain); }), "");
    EXPECT_EQ(log(), "ERROR: gave up\n");
    EXPECT_EQ(logins.served() + logins.rejected(), 0u);
}

// Refusals by the service's own restrictions come before any verdict: they leave the page's totals
// alone and count under their own reason.
TEST_F(Negotiation, RestrictionRefusalsCountUnderTheirReason) {
    m_config["ServiceDisableLogins"] = "true";
    const std::string name = "svc";
    const AuthSettings auth;
    LoginCounter logins;
    const LoginService service{name, m_config, auth, nullptr, m_log, logins};
    bool started = false;
    const std::string reply = exchange(block("alice", "secret", ""), [&](CSocket& socket) {
        // The callback takes the place of the engine start; it notes that it ran and reports
        // success in one expression. serveLogin returns 0 for a refused login too, so only the
        // reply and started show the refusal.
        EXPECT_EQ(serveLogin(service, socket, [&](LaunchPlan&, CSocket&) { return started = true; }), 0);
    });
    EXPECT_EQ(reply, refusal("Interactive logins disabled on this port"));
    EXPECT_FALSE(started);
    EXPECT_EQ(logins.served(), 0u);
    EXPECT_EQ(logins.rejected(), 0u);
    EXPECT_EQ(logins.totals().refused[unsigned(LoginRefusal::LoginKindDisabled)][unsigned(Transport::Plain)], 1u);
}

// An accepted login is answered, counted, and its plan handed to the engine start with the connection.
TEST_F(Negotiation, AcceptedLoginHandsItsPlanToTheEngineStart) {
    m_config["AuthenticationMethod"] = "Kesu-User";
    m_config["KesuExecutable"] = "/opt/engine";
    const std::string name = "svc";
    const AuthSettings auth = authSettingsFrom(m_config);
    LoginCounter logins;
    const LoginService service{name, m_config, auth, nullptr, m_log, logins};
    std::vector<std::string> arguments;
    int fd = -1;
    const std::string reply = exchange(block("carol", "typed", "ACC"), [&](CSocket& socket) {
        // Noted while the socket is open: the plan's -f argument must carry this very number, and
        // the socket is closed by the time the arguments are compared.
        fd = socket.getSocket();
        EXPECT_EQ(serveLogin(service, socket, [&](LaunchPlan& plan, CSocket& connection) {
                      arguments.assign(plan.arguments.begin(), plan.arguments.end());
                      EXPECT_EQ(plan.engineSocket, connection.getSocket());
                      return true;
                  }),
                  0);
    });
    EXPECT_EQ(reply, "\x00\x01"s);
    EXPECT_EQ(logins.served(), 1u);
    EXPECT_EQ(arguments, (std::vector<std::string>{"/opt/engine", "-f=" + std::to_string(fd), "-ap=ACC"}));
}

// An engine that cannot be started is counted once; the login itself stays accepted.
TEST_F(Negotiation, FailedEngineStartIsCounted) {
    m_config["AuthenticationMethod"] = "Kesu-User";
    const std::string name = "svc";
    const AuthSettings auth = authSettingsFrom(m_config);
    LoginCounter logins;
    const LoginService service{name, m_config, auth, nullptr, m_log, logins};
    // The callback's result tells serveLogin whether the engine started. One counter runs through
    // both rounds, and the call returns 0 either way.
    for (const bool starts : {true, false}) {
        exchange(block("carol", "typed", ""), [&](CSocket& socket) {
            EXPECT_EQ(serveLogin(service, socket, [&](LaunchPlan&, CSocket&) { return starts; }), 0);
        });
    }
    EXPECT_EQ(logins.served(), 2u);
    EXPECT_EQ(logins.totals().engineStartFailures, 1u);
}

TEST_F(Negotiation, HexDumpRowsOfSixteen) {
    std::vector<unsigned char> bytes(20);
    // Multiples of 13 stay below 256 up to index 19, where 19 * 13 = 247 gives F7. Twenty bytes
    // fill one row and four places of a second, which index 16 opens with 208, or D0.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 13);
    hexDump(m_log, bytes.data(), bytes.size());
    hexDump(m_log, bytes.data(), 0);
    EXPECT_EQ(log(),
              "hex dump of 20 bytes\n\n"
              "00 0D 1A 27 34 41 4E 5B 68 75 82 8F 9C A9 B6 C3 \n"
              "D0 DD EA F7 \n"
              "hex dump of 0 bytes\n\n");
}

}  // namespace
