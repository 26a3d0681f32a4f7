// The server's TLS context, the default pair generator and the client's TLS layer,
// exercised over socket pairs with certificates made for this run.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../system/support/test_pki.h"
#include "net/default_cert.h"
#include "net/tls_context.h"
#include "tls_client.h"
#include "util/openssl.h"
#include "util/unique_fd.h"

namespace fs = std::filesystem;

namespace {

// Returns the whole file as one string. A file that cannot be opened also yields "", so a caller
// comparing two reads must first know that the file exists, as the default-pair test does with
// stat.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One certificate set for the whole program; it is slow enough to make once.
class TlsEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // Writing to a socket whose other end is closed raises SIGPIPE, which by default ends the
        // process. Refused handshakes close sockets early, so the signal is ignored and the write
        // returns an error instead.
        std::signal(SIGPIPE, SIG_IGN);
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a modifiable
        // string. `dir` is set only once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "ukesud-tls-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        pki = std::make_unique<testpki::Pki>(dir + "/pki");
    }
    void TearDown() override {
        // `pki` is a static member and would otherwise live until static destruction, after its
        // directory is gone. It is released before the removal for that reason.
        pki.reset();
        // With an error_code the removal reports failure instead of throwing, so a leftover
        // temporary directory does not fail the run.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // Static, so tests and helpers can read both members without holding the environment object.
    // They are empty and null until SetUp has run.
    static inline std::string dir;
    static inline std::unique_ptr<testpki::Pki> pki;
};

// Registration happens during static initialisation, ahead of the tests. googletest takes
// ownership of the object and deletes it, so nothing here may delete it; the variable exists just
// to run the call.
[[maybe_unused]] ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new TlsEnv);

// Dereferences `pki` without a check, so call it from test bodies, between SetUp and TearDown, and
// not from tables at namespace scope.
std::string pem(const std::string& name) { return TlsEnv::pki->path(name); }

kesu::TlsClientOptions clientOptions(std::string caFile, std::string serverName, std::string certFile = "",
                                     std::string keyFile = "", std::string keyPassphrase = "") {
    kesu::TlsClientOptions options;
    options.caFile = std::move(caFile);
    options.serverName = std::move(serverName);
    options.certFile = std::move(certFile);
    options.keyFile = std::move(keyFile);
    options.keyPassphrase = std::move(keyPassphrase);
    return options;
}

// Builds a service's context from the given settings into `ctx`; the text of the failure, or "" on success.
std::string build(SslCtxPtr& ctx, const std::map<std::string, std::string>& settings) {
    CKesuDConfig config;
    // Keys that are not named keep the value a fresh CKesuDConfig gives them, so each test lists
    // just what it changes.
    for (const auto& [key, value] : settings) config[key] = value;
    try {
        // The assignment happens only after both calls return. On failure `ctx` keeps what it held
        // before, so a test that reuses one variable must look at the returned text and not at the
        // pointer.
        ctx = createServerContext(tlsSettingsFrom(config));
        return "";
    } catch (const TlsError& e) {
        // An exception of an unrelated type is not turned into text. It leaves the function, and
        // googletest reports it as a failure of the running test.
        return e.what();
    }
}

TEST(SslMessage, TakesTheOldestQueuedErrorAndNamesIt) {
    // OpenSSL's error queue belongs to the thread and outlives the calls that filled it. Entries
    // left by an earlier test would be read ahead of the ones raised below.
    ERR_clear_error();
    EXPECT_EQ(opensslErrorText(), "No SSL error reported");

    // Three kinds of entry are queued: a library reason with a text, a system errno, and a code
    // with no registered text. Each call below is expected to take one entry off the front, so the
    // order of the expectations must follow the order of the raises.
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED);
    ERR_raise(ERR_LIB_SYS, ENOENT);
    ERR_raise(ERR_LIB_USER, 4000);
    EXPECT_EQ(opensslErrorText(), "no certificate assigned");
    EXPECT_EQ(opensslErrorText(), "No such file or directory");
    // ERR_PACK combines library and reason into the same number that ERR_raise queued, which keeps
    // a hard-coded code out of the expected text.
    const unsigned long unnamed = ERR_PACK(ERR_LIB_USER, 0, 4000);
    EXPECT_EQ(opensslErrorText(), "SSL error code: " + std::to_string(unnamed));
    EXPECT_EQ(opensslErrorText(), "No SSL error reported");
}

TEST(TlsContext, DisabledInAnyCaseBuildsNoContext) {
    for (const char* mode : {"disabled", "Disabled", "DISABLED"}) {
        SslCtxPtr ctx;
        // The certificate path does not exist, so any attempt to load it would give a failure
        // text. An empty text together with a null context shows that the disabled mode is decided
        // before the files are opened.
        EXPECT_EQ(build(ctx, {{"SSLMode", mode}, {"ServerCertificateFile", "/nonexistent"}}), "") << mode;
        EXPECT_EQ(ctx, nullptr) << mode;
    }
}

TEST(TlsContext, ConfiguredFilesAndTheirFailures) {
    const std::string missing = TlsEnv::dir + "/missing.pem";
    // Must be a readable file without a certificate in it. If it did not exist, the last row would
    // meet the "Can't read TrustedCAFile" failure instead of the one it expects.
    const std::string notPem = TlsEnv::dir + "/pki/leaf.ext";
    const std::string pass = testpki::Pki::kPassphrase;
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        std::string error;  // "" when the context must build; else the start of the failure text
    } cases[] = {
        {"matching pair", {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("server-key")}}, ""},
        {"missing certificate",
         {{"ServerCertificateFile", missing}, {"ServerPrivateKeyFile", pem("server-key")}},
         "Error processing ServerCertificateFile: No such file or directory"},
        {"missing key",
         {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", missing}},
         "Error processing ServerPrivateKeyFile: No such file or directory"},
        {"key of another certificate",
         {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("stray-key")}},
         "Error checking ServerPrivateKeyFile: key values mismatch"},
        {"encrypted key with its passphrase",
         {{"ServerCertificateFile", pem("server")},
          {"ServerPrivateKeyFile", pem("server-enc-key")},
          {"ServerPrivateKeyPassphrase", pass}},
         ""},
        {"encrypted key without passphrase",
         {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("server-enc-key")}},
         "Error processing ServerPrivateKeyFile: "},
        {"encrypted key with a wrong passphrase",
         {{"ServerCertificateFile", pem("server")},
          {"ServerPrivateKeyFile", pem("server-enc-key")},
          {"ServerPrivateKeyPassphrase", "wrong"}},
         "Error processing ServerPrivateKeyFile: "},
        {"unreadable trusted CA file",
         {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("server-key")}, {"TrustedCAFile", missing}},
         "Can't read TrustedCAFile " + missing + ": No such file or directory"},
        {"trusted CA file without certificates",
         {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("server-key")}, {"TrustedCAFile", notPem}},
         "Error processing TrustedCAFile: "},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a context built for an earlier row cannot satisfy the
        // non-null check of a later one.
        SslCtxPtr ctx;
        const std::string error = build(ctx, c.settings);
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.what;
            EXPECT_NE(ctx, nullptr) << c.what;
        } else {
            // Compares just the leading part. substr stops at the end of a shorter string, so a
            // text that is too short shows up as a mismatch and does not throw.
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
            // An expected text that ends in a blank stops just before OpenSSL's own reason, whose
            // wording is not fixed here. The real text must then be longer, or the reason is
            // missing.
            if (c.error.back() == ' ') {
                EXPECT_GT(error.size(), c.error.size()) << c.what << ": no reason";
            }
            // The passphrase that opens the encrypted key must not turn up in a failure text.
            EXPECT_EQ(error.find(pass), std::string::npos) << c.what;
        }
    }
}

TEST(TlsContext, OffersNoSuiteWithoutServerAuthenticationNorMd5) {
    SslCtxPtr ctx;
    ASSERT_EQ(build(ctx, {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("server-key")}}), "");
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
    // With an empty list the loop below would pass without having checked anything.
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        EXPECT_NE(SSL_CIPHER_get_auth_nid(cipher), NID_auth_null) << SSL_CIPHER_get_name(cipher);
        // This is the digest of the record MAC. AEAD suites have none and report NID_undef, so
        // they pass.
        EXPECT_NE(SSL_CIPHER_get_digest_nid(cipher), NID_md5) << SSL_CIPHER_get_name(cipher);
    }
    // No TrustedCAFile was set, so the service does not ask clients for a certificate.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_NONE);
}

// The names of the TLS 1.2 suites a context offers whose key exchange is not ephemeral.
std::vector<std::string> suitesWithoutForwardSecrecy(SSL_CTX* ctx) {
    std::vector<std::string> found;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        const int kx = SSL_CIPHER_get_kx_nid(cipher);
        // NID_kx_any marks TLS 1.3 suites, which leave the key exchange to be negotiated
        // separately. Without that exception each of them would be listed here by mistake.
        if (kx != NID_kx_ecdhe && kx != NID_kx_dhe && kx != NID_kx_any) found.push_back(SSL_CIPHER_get_name(cipher));
    }
    return found;
}

TEST(TlsContext, ForwardSecretSuitesUnlessTheListIsWidened) {
    const std::map<std::string, std::string> pair = {{"ServerCertificateFile", pem("server")},
                                                     {"ServerPrivateKeyFile", pem("server-key")}};
    SslCtxPtr ctx;
    ASSERT_EQ(build(ctx, pair), "");
    EXPECT_EQ(suitesWithoutForwardSecrecy(ctx.get()), std::vector<std::string>{});

    auto widened = pair;
    // "ALL:!aNULL" lets in suites with plain RSA key exchange. Only AES128-SHA is looked for
    // below, because the rest of the list depends on the OpenSSL build.
    widened["SSLCipherList"] = "ALL:!aNULL";
    ASSERT_EQ(build(ctx, widened), "");
    const auto plainRsa = suitesWithoutForwardSecrecy(ctx.get());
    EXPECT_NE(std::find(plainRsa.begin(), plainRsa.end(), "AES128-SHA"), plainRsa.end());

    auto wrong = pair;
    wrong["SSLCipherList"] = "AES129-SHA";
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // `ctx` still holds the widened context after this failed build.
    EXPECT_EQ(build(ctx, wrong).rfind("SSLCipherList (AES129-SHA) must be ", 0), 0u);
}

TEST(TlsContext, TrustedCAFileDemandsClientCertificatesOfThatCA) {
    SslCtxPtr built;
    ASSERT_EQ(build(built, {{"ServerCertificateFile", pem("server")},
                            {"ServerPrivateKeyFile", pem("server-key")},
                            {"TrustedCAFile", pem("ca")}}),
              "");
    SSL_CTX* ctx = built.get();
    // Compared as a whole: PEER asks for a certificate, FAIL_IF_NO_PEER_CERT refuses a client that
    // sends none, and CLIENT_ONCE avoids asking again on renegotiation.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE);
    // These are the CA names sent to the client with the certificate request. They are kept apart
    // from the trust store, so verification alone would not show that they were set. The context
    // owns the list.
    STACK_OF(X509_NAME)* acceptable = SSL_CTX_get_client_CA_list(ctx);
    ASSERT_EQ(sk_X509_NAME_num(acceptable), 1);
    char name[128];
    X509_NAME_oneline(sk_X509_NAME_value(acceptable, 0), name, sizeof name);
    EXPECT_STREQ(name, "/CN=Test CA");
}

// ---- Handshakes between a service context and the client library ---------------------------------------

struct Outcome {
    bool serverAccepted = false;
    std::string clientError;  // "" when the client got the service's first byte through TLS
};

// Runs the service on a second thread and the client on the calling one, because each side blocks
// waiting for the other's messages. The two fields of the outcome are written by different threads
// and may be read together only after the join.
Outcome handshake(SSL_CTX* serverCtx, const kesu::TlsClientOptions& options) {
    int fds[2];
    // An EXPECT, since googletest's ASSERT macros return void and cannot be used in a function
    // that returns a value.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd serverFd(fds[0]), clientFd(fds[1]);
    // Five seconds for each receive on both ends, so a stalled handshake becomes a failure instead
    // of hanging the run.
    timeval limit{5, 0};
    for (int fd : fds) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    Outcome outcome;
    std::thread server([&] {
        SSL* ssl = SSL_new(serverCtx);
        SSL_set_fd(ssl, serverFd.get());
        if (SSL_accept(ssl) == 1) {
            outcome.serverAccepted = true;
            // Under TLS 1.3 the client can finish its handshake before the service has judged the
            // client's certificate. This byte gives the client something to read, so a refusal
            // shows up on its side as well.
            SSL_write(ssl, "x", 1);
        }
        // SSL_set_fd leaves the descriptor with its owner, so freeing the SSL object does not
        // close it. The reset that follows does, and a client still reading sees the end of the
        // stream at once.
        SSL_free(ssl);
        serverFd.reset();
    });
    try {
        kesu::TlsClient client(options);
        client.handshake(clientFd.get());
        char byte = 0;
        if (client.read(&byte, 1) != 1 || byte != 'x') outcome.clientError = "no data: " + kesu::tlsErrorText("closed");
    } catch (const std::exception& e) {
        // Catching broadly matters here: an exception that left the function would destroy a
        // joinable std::thread, which terminates the program.
        outcome.clientError = e.what();
    }
    // Must come before the join. A client that gave up early, perhaps in its constructor, leaves
    // the service waiting in SSL_accept; closing this end wakes it, where otherwise the join would
    // last until the receive limit.
    clientFd.reset();
    server.join();
    return outcome;
}

TEST(TlsHandshake, ClientCertificatesAgainstTheTrustedCA) {
    SslCtxPtr ctx;
    ASSERT_EQ(build(ctx, {{"ServerCertificateFile", pem("server")},
                          {"ServerPrivateKeyFile", pem("server-key")},
                          {"TrustedCAFile", pem("ca")}}),
              "");
    struct Case {
        const char* what;
        std::string cert, key;
        bool accepted;
    } cases[] = {
        {"no client certificate", "", "", false},
        {"certificate of the trusted CA", pem("client"), pem("client-key"), true},
        {"certificate of another CA", pem("rogue"), pem("rogue-key"), false},
    };
    for (const auto& c : cases) {
        // No CA file is given, so the client does not verify the service and the result depends on
        // the client certificate alone.
        kesu::TlsClientOptions options;
        options.certFile = c.cert;
        options.keyFile = c.key;
        const Outcome outcome = handshake(ctx.get(), options);
        EXPECT_EQ(outcome.serverAccepted, c.accepted) << c.what;
        // Both sides must agree: where the service refuses, the client has to see an error too.
        EXPECT_EQ(outcome.clientError.empty(), c.accepted) << c.what << ": " << outcome.clientError;
    }
}

TEST(TlsHandshake, ClientVerifiesTheServiceWhenGivenACAFile) {
    SslCtxPtr ctx;
    ASSERT_EQ(build(ctx, {{"ServerCertificateFile", pem("server")}, {"ServerPrivateKeyFile", pem("server-key")}}), "");
    struct Case {
        const char* what;
        std::string caFile, serverName;
        std::string clientError;  // start of the client's failure, "" for success
    } cases[] = {
        {"no CA file: not verified", "", "", ""},
        {"the issuing CA, by address", pem("ca"), "127.0.0.1", ""},
        {"the issuing CA, by name", pem("ca"), "localhost", ""},
        {"the issuing CA, a name the certificate lacks", pem("ca"), "elsewhere.example", "TLS handshake failed: "},
        {"another CA", pem("other-ca"), "127.0.0.1", "TLS handshake failed: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        kesu::TlsClientOptions options;
        options.caFile = c.caFile;
        options.serverName = c.serverName;
        const Outcome outcome = handshake(ctx.get(), options);
        EXPECT_EQ(outcome.clientError.substr(0, c.clientError.size()), c.clientError) << c.what << ": " << outcome.clientError;
        // For a success row the prefix compared above has length 0 and matches anything, so this
        // line is what catches an unexpected failure.
        EXPECT_EQ(outcome.clientError.empty(), c.clientError.empty()) << c.what;
    }
}

TEST(TlsClientOptions, UnusableFilesAreReportedUpFront) {
    struct Case {
        const char* what;
        kesu::TlsClientOptions options;
        const char* error;
    } cases[] = {
        {"missing CA file", clientOptions(TlsEnv::dir + "/none.pem", ""), "cannot load the CA file "},
        {"client key of another certificate", clientOptions("", "", pem("client"), pem("stray-key")),
         "cannot load the client certificate "},
        {"encrypted client key without its passphrase", clientOptions("", "", pem("server"), pem("server-enc-key")),
         "cannot load the client certificate "},
    };
    for (const auto& c : cases) {
        try {
            // Constructing the client must be enough to fail; no socket is involved.
            kesu::TlsClient client(c.options);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const kesu::ClientError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.what << ": " << e.what();
        }
    }
    // The counterpart of the last row: the same certificate and encrypted key load once the
    // passphrase is supplied, so that row fails for lack of the passphrase and not because of the
    // files.
    EXPECT_NO_THROW(kesu::TlsClient client(
        clientOptions("", "", pem("server"), pem("server-enc-key"), testpki::Pki::kPassphrase)));
}

// ---- The default pair -----------------------------------------------------------------------------------

TEST(DefaultPair, IsMadeOnceWithAPrivateKeyAndASelfSignedCertificate) {
    // Neither "certs" nor "nested" exists yet, so the parent directory has to be made too.
    const std::string dir = TlsEnv::dir + "/certs/nested";
    ASSERT_NO_THROW(ensureCertificatePair(dir));
    const std::string certFile = dir + "/server-cert.pem", keyFile = dir + "/server-key.pem";

    struct stat st {};
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those
    // must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat(certFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The pair belongs together, is signed by itself and serves TLS.
    FILE* f = fopen(certFile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(cert, nullptr);
    // Checking the signature against the certificate's own public key proves that it is
    // self-signed. Dates and names are not part of this call.
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
    const int bits = EVP_PKEY_get_bits(X509_get0_pubkey(cert));
    // Reads as (type is EC) ? bits >= 256 : bits >= 2048, because == binds tighter than ?:. Either
    // kind of key is accepted at its own minimum size.
    EXPECT_TRUE(EVP_PKEY_get_base_id(X509_get0_pubkey(cert)) == EVP_PKEY_EC ? bits >= 256 : bits >= 2048) << bits;
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ca(cert), 0) << "the default pair must not be able to vouch for other certificates";
    X509_free(cert);

    SslCtxPtr ctx;
    ASSERT_EQ(build(ctx, {{"ServerCertificateFile", certFile}, {"ServerPrivateKeyFile", keyFile}}), "");
    // Being self-signed, the certificate doubles as the CA file of a client that verifies it,
    // under both the address and the name.
    for (const char* name : {"127.0.0.1", "localhost"})
        EXPECT_EQ(handshake(ctx.get(), clientOptions(certFile, name)).clientError, "") << name;

    // Present: left alone. Half missing: made afresh as a whole.
    const std::string firstCert = readAll(certFile);
    ASSERT_NO_THROW(ensureCertificatePair(dir));
    EXPECT_EQ(readAll(certFile), firstCert);
    // Removing just the key leaves a certificate that no new key could match, so the certificate
    // must change as well.
    ASSERT_EQ(unlink(keyFile.c_str()), 0);
    ASSERT_NO_THROW(ensureCertificatePair(dir));
    EXPECT_NE(readAll(certFile), firstCert);
    SslCtxPtr renewed;
    // Building a context compares key and certificate, so success shows that the two new files
    // belong together.
    EXPECT_EQ(build(renewed, {{"ServerCertificateFile", certFile}, {"ServerPrivateKeyFile", keyFile}}), "");
    // directory_iterator skips "." and "..", so 2 means exactly the certificate and the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "no temporary files left";
}

TEST(DefaultPair, ReportsADirectoryItCannotMake) {
    // A plain file in the place of a parent directory makes the creation fail for root too, which
    // missing permissions would not.
    const std::string blocker = TlsEnv::dir + "/plain-file";
    std::ofstream(blocker) << "x";
    try {
        ensureCertificatePair(blocker + "/certs");
        ADD_FAILURE() << "made a pair under a plain file";
    } catch (const CertificateError& e) {
        EXPECT_NE(std::string(e.what()).find(blocker), std::string::npos) << e.what();
    }
}

}  // namespace
