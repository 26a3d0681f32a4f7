// Secured logins end to end: the SSL request answers, logins inside TLS handed to the engine in plain,
// the status page inside TLS, the service's own certificates, and client certificates demanded by a trusted CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <stdexcept>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"
#include "test_pki.h"
#include "tls_client.h"

using namespace sbx;

namespace {

// The certificates of this run, in the sandbox's /tmp.
class PkiEnv : public ::testing::Environment {
public:
    // Runs once before the first test. A fatal failure here keeps googletest from running the
    // tests at all, so their bodies can rely on pki being set.
    void SetUp() override {
        // Writing to a connection the service has already closed would otherwise kill the whole
        // test process; with the signal ignored the write just fails and can be reported.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(inSandbox()) << "run through tests/system/sandbox-run";
        // The constructor waits for each openssl command and throws if one fails, so the files are
        // complete once pki is set. A directory left over from an earlier run is accepted.
        pki = std::make_unique<testpki::Pki>("/tmp/tls-test-pki");
    }
    // Static so that pem() can reach it without the environment object. It is null until SetUp has
    // run, so pem() belongs in test bodies and not in static initialisers.
    static inline std::unique_ptr<testpki::Pki> pki;
};
// The initialiser registers the environment before main starts the tests. googletest takes
// ownership of the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new PkiEnv);

// Path::path appends ".pem" to names without a dot: pem("server-key") gives
// /tmp/tls-test-pki/server-key.pem.
std::string pem(const std::string& name) { return PkiEnv::pki->path(name); }

// serverName is the address login() connects to, which the generated server certificate carries as
// an IP subjectAltName. Pass caFile where the handshake has to prove which certificate is served.
kesu::TlsClientOptions tlsOptions(std::string caFile = "", std::string certFile = "", std::string keyFile = "") {
    kesu::TlsClientOptions options;
    options.caFile = std::move(caFile);
    options.serverName = "127.0.0.1";
    options.certFile = std::move(certFile);
    options.keyFile = std::move(keyFile);
    return options;
}

// What one connection saw, from the SSL request to the engine's plain echo.
struct Login {
    // Also empty when a request was sent but no answer came; error is then set, which tells the
    // two cases apart.
    std::optional<char> answer;   // the SSL answer letter, when a request was sent
    std::string refusal;          // text reply after 'R'
    bool closedAfterRefusal = false;
    bool secured = false;         // the TLS handshake completed on the client's side
    // Stays empty when the exchange ended before a verdict: after 'R', with a replaced request, or
    // on an error.
    std::optional<kesu::Verdict> verdict;
    // Stays false for a plain login, which has no TLS session to close.
    bool handedBack = false;      // both close notifications exchanged after 00 01
    // With a replaced request this holds the whole reply instead.
    std::string report;           // the engine's report, read in plain
    std::string echo;             // the engine's answer to a plain line
    // Empty when nothing was thrown. The fields filled before the failure keep their values.
    std::string error;            // what broke on the client's side
};

// Returns what arrived even if the connection ends or fails before the marker, so callers must
// check the text. Bytes read in the same chunk behind the marker are returned too and are gone for
// the next read; the peer therefore has to be quiet after the marker, as between report and echo
// in login().
std::string readUntil(kesu::Connection& conn, const std::string& end) {
    std::string text;
    char buf[4096];
    // The whole text is searched each time, so a marker split over two reads, "EN" and then "D\n",
    // is still found.
    while (!contains(text, end)) {
        const int got = conn.readSome(buf, sizeof buf);
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    return text;
}

// One whole login. With `letter` the client asks for SSL first and follows the answer; `request` may replace
// the login block (a status page request, for instance), in which case everything the service sends is kept.
Login login(int port, std::optional<char> letter, const kesu::TlsClientOptions& options = tlsOptions(),
            const std::string& request = "") {
    // Filled step by step and returned on every path, including after an exception, so a test can
    // see the last stage that was reached.
    Login r;
    try {
        kesu::Connection conn("127.0.0.1", port, 10);
        // Declared outside the branch that creates it because conn is given only a bare pointer
        // and goes on using it for the login block and the verdict.
        std::unique_ptr<kesu::TlsClient> tls;
        if (letter) {
            r.answer = conn.requestSSL(*letter);
            if (!r.answer) throw kesu::ClientError("no SSL answer");
            if (*r.answer == 'R') {
                r.refusal = conn.readTextReply().value_or("<no text reply>");
                char extra;
                // Only a read of 0, the end of the stream, counts as closed; a further byte or a
                // failed read leaves the flag false.
                r.closedAfterRefusal = conn.readSome(&extra, 1) == 0;
                return r;
            }
            // After 'P' nothing is set up and the code below runs the same login directly on the
            // socket.
            if (*r.answer == 'S') {
                tls = std::make_unique<kesu::TlsClient>(options);
                // The handshake needs the bare descriptor, so conn is switched to the TLS stream
                // only after it has succeeded.
                tls->handshake(conn.fd());
                conn.useStream(tls.get());
                r.secured = true;
            }
        }
        // recvAll reads to the end of the connection, so this suits only requests after which the
        // service closes it.
        if (!request.empty()) {
            conn.sendAll(request);
            r.report = conn.recvAll();
            return r;
        }
        kesu::LoginRequest user;
        user.user = "kesu";
        user.password = "unchecked";
        user.host = "tls-test";
        const kesu::LoginBlock block = kesu::buildLoginBlock(user);
        if (!conn.sendAll(block.data(), block.size())) throw kesu::ClientError("login block not sent");
        r.verdict = conn.readVerdict();
        if (!r.verdict->accepted) return r;
        if (tls) {
            // The close notifications must be exchanged before conn goes back to the bare socket:
            // what follows on the same connection is the engine's plain text, which is no longer
            // part of the TLS session.
            r.handedBack = tls->finish();
            conn.useStream(nullptr);
        }
        r.report = readUntil(conn, "END\n");
        // The engine's answer to this line shows that the connection works in both directions
        // after the handover, not just for the report.
        conn.sendAll(std::string("ping in plain\n"));
        r.echo = readUntil(conn, "\n");
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

// Starts a service with these settings on top of the sandbox defaults.
std::unique_ptr<Service> startService(const std::map<std::string, std::string>& settings, bool& started) {
    // The object is returned even when the start failed, so that the caller can still read its
    // stderr and service log; that is why success is reported through `started`.
    auto svc = std::make_unique<Service>("tlssvc");
    for (const auto& [key, value] : settings) svc->set(key, value);
    started = svc->start();
    return svc;
}

// The ASSERT leaves only this helper, not the calling test, which goes on with its next statement.
// `sslType` is the value the engine must see in its environment, "S" or "P".
void expectEngineInPlain(const Login& r, const char* sslType, const std::string& what) {
    EXPECT_EQ(r.error, "") << what;
    ASSERT_TRUE(r.verdict && r.verdict->accepted) << what;
    EXPECT_TRUE(contains(r.report, "Hello kesu, this is the ukesud demo engine\n")) << what << ": " << r.report;
    EXPECT_TRUE(contains(r.report, std::string("ENV $SSL_TYPE=") + sslType + "\n")) << what << ": " << r.report;
    EXPECT_EQ(r.echo, "ping in plain\n") << what;
}

TEST(Tls, EachRequestLetterUnderEachMode) {
    // The table shows capital letters as demands and small ones as preferences: 'p' under
    // "required" is answered 'S' and goes on inside TLS, while 'P' is refused. The modes are
    // spelled in differing case on purpose of the table, since each spelling has to be accepted.
    const std::string plainRefused = "This server does not permit plaintext connections (SSL required)";
    const std::string sslRefused = "This server does not permit SSL connections";
    struct Row {
        std::optional<char> letter;
        char answer;          // 'S', 'P' or 'R'; 0 for no request
        std::string refusal;  // the text reply after 'R', or the verdict's text for a refused login block
    };
    struct Mode {
        const char* mode;
        std::vector<Row> rows;
    } modes[] = {
        {"Optional", {{'S', 'S', ""}, {'s', 'S', ""}, {'p', 'P', ""}, {'P', 'P', ""}}},
        {"required",
         {{'S', 'S', ""},
          {'s', 'S', ""},
          {'p', 'S', ""},
          {'P', 'R', plainRefused},
          {std::nullopt, 0, "Unable to secure this connection - login failed"}}},
        {"DISABLED", {{'S', 'R', sslRefused}, {'s', 'P', ""}, {'p', 'P', ""}}},
    };
    for (const auto& mode : modes) {
        bool started = false;
        // One service handles all the rows of its mode, so a refused connection must also leave it
        // able to serve the next one.
        auto svc = startService({{"SSLMode", mode.mode}}, started);
        ASSERT_TRUE(started) << mode.mode << ": " << svc->stderrText();
        for (const auto& row : mode.rows) {
            const std::string what = std::string(mode.mode) + " " + (row.letter ? std::string(1, *row.letter) : "none");
            const Login r = login(svc->port(), row.letter);
            if (row.answer == 'R') {
                EXPECT_EQ(r.answer, 'R') << what;
                EXPECT_EQ(r.refusal, row.refusal) << what;
                EXPECT_TRUE(r.closedAfterRefusal) << what;
            } else if (row.answer == 0) {
                // Without an SSL request there is no answer letter to refuse with, so the refusal
                // comes as the verdict on the login block.
                ASSERT_TRUE(r.verdict) << what << ": " << r.error;
                EXPECT_FALSE(r.verdict->accepted) << what;
                EXPECT_EQ(r.verdict->text, row.refusal) << what;
            } else {
                EXPECT_EQ(r.answer, row.answer) << what;
                // An 'S' row needs both the handshake and the orderly return to plain; a 'P' row
                // must show neither.
                EXPECT_EQ(r.secured, row.answer == 'S') << what;
                EXPECT_EQ(r.handedBack, row.answer == 'S') << what;
                // The expected type follows the answer and not the letter sent: 'p' under
                // "required" must give "S".
                expectEngineInPlain(r, row.answer == 'S' ? "S" : "P", what);
            }
        }
        EXPECT_TRUE(svc->stop()) << mode.mode;
    }
}

TEST(Tls, StatusPageInsideTls) {
    bool started = false;
    auto svc = startService({{"SSLMode", "required"}}, started);
    ASSERT_TRUE(started) << svc->stderrText();
    // The request takes the place of the login block, so r.report holds the complete HTTP reply
    // and there is no verdict.
    const Login r = login(svc->port(), 's', tlsOptions(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.secured);
    // rfind with position 0 can match only at the start, so the reply has to begin with the status
    // line.
    EXPECT_EQ(r.report.rfind("HTTP/1.0 200 OK\n", 0), 0u) << r.report;
    EXPECT_TRUE(contains(r.report, "</html>")) << r.report;
}

TEST(Tls, DefaultPairIsTheOneInTheCertificateDirectory) {
    bool started = false;
    // A key file without a certificate file is never read.
    auto svc = startService({{"ServerPrivateKeyFile", "/nonexistent/key.pem"}}, started);
    ASSERT_TRUE(started) << svc->stderrText();
    // The client is given the default certificate itself as its CA, which ties a successful
    // handshake to that pair.
    auto options = tlsOptions(certDir() + "/server-cert.pem");
    options.serverName = "localhost";  // the pair names the host, localhost and the loopback addresses
    const Login r = login(svc->port(), 'S', options);
    EXPECT_TRUE(r.secured) << r.error;
    expectEngineInPlain(r, "S", "default pair");
}

TEST(Tls, ConfiguredCertificateAndKeyPlainOrEncrypted) {
    const std::string passphrase = testpki::Pki::kPassphrase;
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
    } cases[] = {
        {"plain key", {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("server-key")}}},
        {"encrypted key with its passphrase",
         {{"ServerCertificateFile", pem("server")},
          {"ServerPrivateKeyFile", pem("server-enc-key")},
          {"ServerPrivateKeyPassphrase", passphrase}}},
    };
    for (const auto& c : cases) {
        bool started = false;
        auto svc = startService(c.settings, started);
        ASSERT_TRUE(started) << c.what << ": " << svc->stderrText();
        // The client trusts only the test CA, so the handshake proves which certificate is served.
        const Login r = login(svc->port(), 'S', tlsOptions(pem("ca")));
        EXPECT_TRUE(r.secured) << c.what << ": " << r.error;
        expectEngineInPlain(r, "S", c.what);
        // Stopped first, so that the log and stderr searched below include what the service wrote
        // while ending.
        EXPECT_TRUE(svc->stop());
        // The passphrase is a setting like the others, and must not turn up in what the service
        // reports about itself.
        EXPECT_FALSE(contains(svc->serviceLogText(), passphrase)) << c.what;
        EXPECT_FALSE(contains(svc->stderrText(), passphrase)) << c.what;
    }
}

TEST(Tls, StartFailsOnUnusableCertificates) {
    const std::string missing = "/tmp/tls-test-pki/missing.pem";
    const std::string wrongPass = "not the passphrase";
    const std::string prefix = "Error encountered while initializing SSL: ";
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        std::string message;  // the whole line, or its start when it ends in ": "
    } cases[] = {
        {"missing certificate file",
         {{"ServerCertificateFile", missing}, {"ServerPrivateKeyFile", pem("server-key")}},
         prefix + "Error processing ServerCertificateFile: No such file or directory"},
        {"key of another certificate",
         {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("stray-key")}},
         prefix + "Error checking ServerPrivateKeyFile: key values mismatch"},
        {"encrypted key without passphrase",
         {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("server-enc-key")}},
         prefix + "Error processing ServerPrivateKeyFile: "},
        {"encrypted key with a wrong passphrase",
         {{"ServerCertificateFile", pem("server")},
          {"ServerPrivateKeyFile", pem("server-enc-key")},
          {"ServerPrivateKeyPassphrase", wrongPass}},
         prefix + "Error processing ServerPrivateKeyFile: "},
        {"unreadable trusted CA file",
         {{"TrustedCAFile", missing}},
         prefix + "Can't read TrustedCAFile " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        bool started = false;
        auto svc = startService(c.settings, started);
        EXPECT_FALSE(started) << c.what;
        // A failed start has to end the process too. Waiting for that also means both texts are
        // complete when they are read.
        EXPECT_TRUE(svc->waitExit()) << c.what;
        const std::string log = svc->serviceLogText(), err = svc->stderrText();
        // The same message must reach both places: stderr for whoever starts the service, and the
        // service log.
        for (const auto& [where, text] : {std::pair{"stderr", err}, std::pair{"service log", log}}) {
            const auto at = text.find(c.message);
            ASSERT_NE(at, std::string::npos) << c.what << " in " << where << ":\n" << text;
            // Cuts from the start of the message to the end of its line, leaving out whatever
            // stands before it on that line. Without a newline the count is larger than the rest
            // and substr stops at the end of the text.
            const std::string line = text.substr(at, text.find('\n', at) - at);
            // A message ending in a space is followed by a reason the table does not fix, so it is
            // enough that some text follows. The other messages must match to the end of the line.
            if (c.message.back() == ' ')
                EXPECT_GT(line.size(), c.message.size()) << c.what << ": no reason in " << where;
            else
                EXPECT_EQ(line, c.message) << c.what << " in " << where;
        }
        EXPECT_FALSE(contains(log + err, wrongPass)) << c.what;
    }

    // With TLS disabled nothing is loaded, so the same broken file does not matter.
    bool started = false;
    auto svc = startService({{"SSLMode", "disabled"}, {"ServerCertificateFile", missing}}, started);
    EXPECT_TRUE(started) << svc->stderrText();
}

TEST(Tls, StartFailsWithoutTheDefaultPair) {
    const std::string key = certDir() + "/server-key.pem", aside = certDir() + "/server-key.pem.aside";
    // Renamed and not deleted, so that the same key can be put back for the tests that follow.
    ASSERT_EQ(rename(key.c_str(), aside.c_str()), 0);
    bool started = false;
    auto svc = startService({}, started);
    // These two checks are EXPECTs because an ASSERT would return before the key is back in place.
    EXPECT_FALSE(started);
    EXPECT_TRUE(svc->waitExit());
    ASSERT_EQ(rename(aside.c_str(), key.c_str()), 0);
    EXPECT_TRUE(contains(svc->stderrText(), "Error encountered while initializing SSL: Can't read default server key " +
                                                key + ": No such file or directory"))
        << svc->stderrText();
}

TEST(Tls, ClientCertificatesDemandedByATrustedCA) {
    bool started = false;
    auto svc = startService({{"TrustedCAFile", pem("ca")}}, started);
    ASSERT_TRUE(started) << svc->stderrText();

    struct Case {
        const char* what;
        std::string cert, key;
        bool accepted;
    } cases[] = {
        {"no client certificate", "", "", false},
        {"certificate of the trusted CA", pem("client"), pem("client-key"), true},
        {"certificate of another CA", pem("rogue"), pem("rogue-key"), false},
    };
    // The service log keeps growing over all the cases, so each refusal is recognised by the
    // running total: 1 after the case without a certificate, 2 after the one from another CA.
    size_t refusalsSeen = 0;
    for (const auto& c : cases) {
        const Login r = login(svc->port(), 'S', tlsOptions("", c.cert, c.key));
        // The letter is 'S' even for clients that will be refused, since their certificate is
        // judged only in the handshake that follows.
        EXPECT_EQ(r.answer, 'S') << c.what;
        if (c.accepted) {
            expectEngineInPlain(r, "S", c.what);
            continue;
        }
        // The refusal travels through a failed TLS session, so the client sees only that it failed.
        EXPECT_FALSE(r.verdict && r.verdict->accepted) << c.what;
        // r.secured is not checked here: in TLS 1.3 the client can finish its side of the
        // handshake before the service has judged its certificate, so the failure may show only at
        // a later step.
        EXPECT_NE(r.error, "") << c.what;
        ++refusalsSeen;
        std::string log;
        // Another process writes the log, possibly after the client has seen its failure, so it is
        // read again until the line is there. `log` lives outside the lambda because the checks
        // below parse the last copy.
        ASSERT_TRUE(waitFor([&] {
            log = svc->serviceLogText();
            size_t n = 0;
            // The leading newline counts the text only at the start of a line, and ++at moves the
            // search past the match just found.
            for (size_t at = 0; (at = log.find("\nUnable to secure this connection - login failed: ", at)) !=
                                std::string::npos;
                 ++at)
                ++n;
            return n == refusalsSeen;
        })) << c.what << ":\n" << log;
        // Both lines carry the handshake's reason.
        const std::string tail = log.substr(log.rfind("Can't secure this connection - login failed: "));
        const auto firstEnd = tail.find('\n');
        // The reason is what stands between the fixed prefix and the end of the line.
        const std::string reason = tail.substr(std::string("Can't secure this connection - login failed: ").size(),
                                               firstEnd - std::string("Can't secure this connection - login failed: ").size());
        EXPECT_FALSE(reason.empty()) << c.what;
        // Takes the next line without its newlines: with firstEnd at 80 and the following newline
        // at 140, it is the 59 characters from 81 to 139.
        EXPECT_EQ(tail.substr(firstEnd + 1, tail.find('\n', firstEnd + 1) - firstEnd - 1),
                  "Unable to secure this connection - login failed: " + reason)
            << c.what;
    }
}

}  // namespace

namespace {

// The login client program over TLS: every request letter, verifying the service, client certificates.
TEST(Tls, LoginClientProgram) {
    bool started = false;
    // Both sides check each other here: the service demands a certificate from the test CA, and
    // the rows give the client program a CA to check the service against.
    auto svc = startService({{"SSLMode", "required"},
                             {"ServerCertificateFile", pem("server")},
                             {"ServerPrivateKeyFile", pem("server-key")},
                             {"TrustedCAFile", pem("ca")}},
                            started);
    ASSERT_TRUE(started) << svc->stderrText();
    const std::string trusted = "-cafile=" + pem("ca");
    // The service demands a client certificate; these carry the one of the trusted CA.
    auto withCert = [&](std::vector<std::string> options) {
        // The options are taken by value, so these are added to a copy for that row alone.
        options.push_back("-cert=" + pem("client"));
        options.push_back("-key=" + pem("client-key"));
        return options;
    };
    struct Case {
        const char* what;
        std::vector<std::string> options;
        // In these rows 1 goes with a refusal worded by the service, and 2 with a failure of the
        // client's own TLS setup or handshake.
        int exitCode;
        std::string err;  // a part of standard error
        std::string keyPassphrase = "";
    } cases[] = {
        {"TLS only", withCert({"-tls", trusted}), 0, ""},
        {"TLS preferred", withCert({"-tls-preferred", trusted}), 0, ""},
        {"plain preferred, TLS accepted", withCert({"-tls-accepted", trusted}), 0, ""},
        {"plain only", withCert({"-plain", trusted}), 1, "This server does not permit plaintext connections (SSL required)\n"},
        {"service certificate from an untrusted CA", withCert({"-tls", "-cafile=" + pem("other-ca")}), 2, "Error - "},
        {"service certificate without the name asked for", withCert({"-tls", trusted, "-servername=elsewhere.example"}), 2,
         "Error - "},
        {"encrypted client key, passphrase from the environment",
         {"-tls", trusted, "-cert=" + pem("server"), "-key=" + pem("server-enc-key")}, 0, "",
         testpki::Pki::kPassphrase},
        {"encrypted client key without its passphrase",
         {"-tls", trusted, "-cert=" + pem("server"), "-key=" + pem("server-enc-key")}, 2,
         "Error - cannot load the client certificate "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {bin("ukesu-login")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(svc->port()), "kesu"});
        std::map<std::string, std::string> env = {{"UKESU_PASSWORD", "unchecked"}};
        // The encrypted-key rows present the server pair as a client certificate. That works
        // because it is signed by the trusted CA and its extensions do not limit it to servers.
        if (!c.keyPassphrase.empty()) env["UKESU_KEY_PASSPHRASE"] = c.keyPassphrase;
        const RunResult r = run(argv, "echo this line\n", 20, env);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.what << ": " << r.err;
        if (c.exitCode == 0) {
            EXPECT_TRUE(contains(r.out, "Hello kesu, this is the ukesud demo engine\n")) << c.what << ": " << r.out;
            EXPECT_TRUE(contains(r.out, "ENV $SSL_TYPE=S\n")) << c.what;
            // The line fed to the program's standard input has to come back through the engine,
            // which proves the relay after TLS has ended.
            EXPECT_TRUE(contains(r.out, "echo this line\n")) << c.what << ": relayed in plain after TLS";
        }
    }

    // Without a client certificate the service refuses the handshake.
    const RunResult none =
        run({bin("ukesu-login"), "-tls", trusted, "127.0.0.1", std::to_string(svc->port()), "kesu"}, "", 20,
            {{"UKESU_PASSWORD", "unchecked"}});
    // The exit code is that of a TLS failure, and no greeting may have been relayed, so no engine
    // was reached.
    EXPECT_EQ(none.exitCode, 2) << none.err;
    EXPECT_FALSE(contains(none.out, "Hello")) << none.out;
}

}  // namespace

namespace {

// A client that takes the acceptance but never answers the close notification must not hold a process forever:
// the wait for its notification is bounded by the handshake time-out.
TEST(Tls, SilentClientAfterAcceptanceIsNotWaitedForForever) {
    bool started = false;
    auto svc = startService({{"HandshakeTimeout", "2"}}, started);
    ASSERT_TRUE(started) << svc->stderrText();

    // The steps are written out because login() would call finish() and so answer the very
    // notification this client has to ignore.
    kesu::Connection conn("127.0.0.1", svc->port(), 15);
    ASSERT_EQ(conn.requestSSL('S'), 'S');
    kesu::TlsClient tls(tlsOptions());
    tls.handshake(conn.fd());
    conn.useStream(&tls);
    kesu::LoginRequest user;
    user.user = "kesu";
    const kesu::LoginBlock block = kesu::buildLoginBlock(user);
    ASSERT_TRUE(conn.sendAll(block.data(), block.size()));
    ASSERT_TRUE(conn.readVerdict().accepted);

    // From here on the client only listens on the bare descriptor: the close notification arrives, then,
    // once the bounded wait is over, the engine's plain report (or the end of the connection).
    conn.useStream(nullptr);
    // Collects TLS record bytes and plain text alike, since reads now bypass the TLS stream; only
    // the marker in the plain part is looked for.
    std::string raw;
    char buf[4096];
    // Keeps the result of the last read for the check after the loop, where 0 means the connection
    // ended and a negative value that the read failed.
    int got = 1;
    while (!contains(raw, "END\n") && (got = conn.readSome(buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(got));
    // Either outcome shows that the service stopped waiting. Only a failed read without the marker
    // counts as silence.
    EXPECT_TRUE(contains(raw, "END\n") || got == 0) << "the connection stayed silent";
}

}  // namespace

namespace {

// Moves the default pair's folder aside for one test and puts it back, whatever the test left in its place.
class CertDirAside {
public:
    // m_dir and m_aside are declared before m_moved and so are initialised first; moving m_moved
    // above them would make rename use strings that do not exist yet.
    CertDirAside() : m_moved(rename(m_dir.c_str(), m_aside.c_str()) == 0) {}
    ~CertDirAside() {
        // If the folder was never moved, m_dir is still the original and the removal below would
        // destroy it.
        if (!m_moved) return;
        // A folder cannot be renamed over a non-empty one or over a plain file, so whatever the
        // test left there has to go first.
        run({"rm", "-rf", m_dir});
        rename(m_aside.c_str(), m_dir.c_str());
    }
    // A copy's destructor would run the removal a second time and delete the folder that had just
    // been put back.
    CertDirAside(const CertDirAside&) = delete;
    CertDirAside& operator=(const CertDirAside&) = delete;
    bool moved() const { return m_moved; }

private:
    const std::string m_dir = certDir(), m_aside = certDir() + ".aside";
    const bool m_moved;
};

// An installation without a default pair gets one of its own, which its service then serves.
TEST(Tls, InstallCreatesTheMissingDefaultPair) {
    const std::string dir = certDir();
    CertDirAside aside;
    ASSERT_TRUE(aside.moved());

    ServiceDir svcDir("tlsinst");
    const int port = freePort();
    const RunResult install = run({bin("ukesud"), "-install", "-name=tlsinst", "-port=" + std::to_string(port),
                                   "-engine=" + bin("ukesu-demo-engine"), "-AM=Kesu-User", "-ImpersonateUser=ServiceOwner"},
                                  "", 90, {}, svcDir.path());
    EXPECT_EQ(install.exitCode, 0) << install.err;

    struct stat st {};
    ASSERT_EQ(stat((dir + "/server-key.pem").c_str(), &st), 0) << install.err;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat((dir + "/server-cert.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    if (waitFor([&] { return isListening(port); })) {
        const Login r = login(port, 'S', tlsOptions(dir + "/server-cert.pem"));
        EXPECT_TRUE(r.secured) << r.error;
        expectEngineInPlain(r, "S", "freshly installed pair");
    } else {
        ADD_FAILURE() << "the installed service does not listen: " << install.err;
    }
    run({bin("ukesud"), "-stop", "tlsinst"}, "", 60, {}, svcDir.path());
    unlink("/etc/init.d/tlsinst");
}

// `openssl s_client` speaks TLS from its first byte, while the service first wants the SSL request. The relay
// takes one connection on a port of its own, asks the service for TLS and, once it agreed, carries the bytes
// both ways until both sides have closed (at most 20 seconds).
class SslRequestRelay {
public:
    explicit SslRequestRelay(int servicePort) : m_servicePort(servicePort) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("relay: cannot listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~SslRequestRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }

private:
    bool waitReadable(int fd, const std::chrono::steady_clock::time_point& deadline) {
        while (!m_stop && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        if (!waitReadable(m_listener, deadline)) return;
        Conn client(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
        Conn service = connectLoopback(m_servicePort);
        if (!client || !service || !service.send("\x04S") || service.recvExactly(2) != "\x04S") return;
        int open[2] = {client.fd(), service.fd()};
        while (open[0] >= 0 || open[1] >= 0) {
            pollfd p[2] = {{open[0], POLLIN, 0}, {open[1], POLLIN, 0}};
            if (m_stop || std::chrono::steady_clock::now() >= deadline) return;
            if (::poll(p, 2, 50) <= 0) continue;
            for (int from = 0; from < 2; ++from) {
                if (p[from].revents == 0) continue;
                char buf[16384];
                const ssize_t n = ::read(open[from], buf, sizeof buf);
                const int to = from == 0 ? service.fd() : client.fd();
                if (n <= 0) {
                    ::shutdown(to, SHUT_WR);
                    open[from] = -1;
                } else if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    return;
                }
            }
        }
    }

    int m_servicePort;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The suite `openssl s_client` agreed with the service when it offered only `suite` (with `-tls1_2 -cipher` or
// `-tls1_3 -ciphersuites`); "" when the handshake failed.
std::string agreedSuite(int servicePort, const std::string& version, const std::string& suite) {
    SslRequestRelay relay(servicePort);
    const RunResult r = run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relay.port()), version,
                             version == "-tls1_3" ? "-ciphersuites" : "-cipher", suite},
                            "", 30);
    const std::string agreed = "Cipher is " + suite + "\n";
    return r.exitCode == 0 && contains(r.out, agreed) ? suite : "";
}

// Key exchanges without forward secrecy are refused on TLS 1.2 unless SSLCipherList widens the suites; the
// forward-secret ones and every TLS 1.3 suite work. The default pair is RSA, so RSA key exchange could be
// agreed if the service offered it.
TEST(Tls, OnlyForwardSecretSuitesUnlessTheListIsWidened) {
    struct Case {
        std::string version, suite;
        bool agreed;  // with the default list
        bool widened;  // with SSLCipherList = ALL:!aNULL
    };
    std::vector<Case> cases = {
        {"-tls1_2", "AES128-SHA", false, true},
        {"-tls1_2", "AES256-SHA256", false, true},
        {"-tls1_2", "CAMELLIA128-SHA", false, true},
        {"-tls1_2", "AES256-GCM-SHA384", false, true},
        {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", true, true},
        {"-tls1_2", "ECDHE-RSA-AES256-SHA384", true, true},
        {"-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305", true, true},
        {"-tls1_3", "TLS_AES_128_GCM_SHA256", true, true},
        {"-tls1_3", "TLS_AES_256_GCM_SHA384", true, true},
        {"-tls1_3", "TLS_CHACHA20_POLY1305_SHA256", true, true},
    };
    // Some builds of OpenSSL (this machine's, for one) leave finite-field Diffie-Hellman out altogether.
    const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> probe(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (probe && SSL_CTX_set_cipher_list(probe.get(), "DHE-RSA-AES128-GCM-SHA256") == 1)
        cases.push_back({"-tls1_2", "DHE-RSA-AES128-GCM-SHA256", true, true});
    ERR_clear_error();

    for (const bool widened : {false, true}) {
        bool started = false;
        std::map<std::string, std::string> settings;
        if (widened) settings["SSLCipherList"] = "ALL:!aNULL";
        auto svc = startService(settings, started);
        ASSERT_TRUE(started) << svc->stderrText();
        for (const Case& c : cases) {
            const bool expected = widened ? c.widened : c.agreed;
            EXPECT_EQ(agreedSuite(svc->port(), c.version, c.suite), expected ? c.suite : "")
                << c.version << " " << c.suite << (widened ? " (widened)" : "");
        }
        EXPECT_TRUE(svc->stop());
    }
}

// `-makecert` makes the pair that installations use, once: a pair in place is never replaced, half a pair is.
TEST(Tls, MakecertCreatesTheDefaultPairOnlyWhenMissing) {
    const std::string dir = certDir();
    const std::string certFile = dir + "/server-cert.pem", keyFile = dir + "/server-key.pem";
    CertDirAside aside;
    ASSERT_TRUE(aside.moved());

    // The whole folder has been moved away, so the command has to create the folder as well as the
    // two files.
    const RunResult made = run({bin("ukesud"), "-makecert"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.err, "Created the default certificate pair: " + certFile + ", " + keyFile + "\n");
    struct stat st {};
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const RunResult ext = run({"openssl", "x509", "-noout", "-ext", "basicConstraints,subjectAltName", "-in", certFile});
    for (const char* part : {"CA:FALSE", "DNS:localhost", "IP Address:127.0.0.1"})
        EXPECT_TRUE(contains(ext.out, part)) << part << " in " << ext.out;
    // The certificate is given as its own CA, so this succeeds only if it is self-signed; clients
    // can then name the file as their CA file.
    const RunResult verify = run({"openssl", "verify", "-CAfile", certFile, certFile});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;

    const std::string first = readFile(certFile);
    const RunResult again = run({bin("ukesud"), "-makecert"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err, "The default certificate pair is in place: " + certFile + ", " + keyFile + "\n");
    // The message alone would not reveal a pair that was silently made anew; a new certificate
    // would differ in its contents.
    EXPECT_EQ(readFile(certFile), first);

    // Leaves half a pair. The certificate holds the public half of the deleted key, so it has to
    // be replaced along with it.
    ASSERT_EQ(unlink(keyFile.c_str()), 0);
    EXPECT_EQ(run({bin("ukesud"), "-makecert"}).exitCode, 0);
    EXPECT_NE(readFile(certFile), first) << "a lone certificate is useless without its key";
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string error;
    } failures[] = {
        {"a further argument", {bin("ukesud"), "-makecert", "now"}, "Error - -makecert takes no further arguments\n"},
        {"a file where the folder goes", {bin("ukesud"), "-makecert"},
         "Error - can't create the default certificate pair: " + dir + " is not a directory\n"},
    };
    run({"rm", "-rf", dir});
    // A plain file now takes the folder's path for both cases. The first must still fail on its
    // extra argument, with the message for that. The destructor of `aside` removes the file
    // afterwards.
    writeFile(dir, "not a folder\n", 0644);
    for (const auto& c : failures) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_EQ(r.err, c.error) << c.what;
    }
}

}  // namespace
