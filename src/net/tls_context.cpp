// The server's TLS context, built once at start and inherited by every connection process.
#include "net/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/typed_values.h"
#include "net/default_cert.h"
#include "util/unique_fd.h"
#include "util/wipe.h"

namespace {

// Hands OpenSSL the configured passphrase. A service has no terminal to ask on,
// so without a passphrase an encrypted key simply fails to load.
int configuredPassphrase(char* buf, int size, int /*rwflag*/, void* userdata) {
    const auto* pass = static_cast<const std::string*>(userdata);
    if (pass == nullptr || pass->empty() || size <= 0 || pass->size() > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, pass->data(), pass->size());
    return static_cast<int>(pass->size());
}

int noPassphrase(char*, int, int, void*) { return -1; }

[[noreturn]] void fail(const std::string& text) { throw TlsError(text); }

void checkTrustedCAFile(const std::string& rootFile) {
    UniqueFd fd(open(rootFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) fail("Can't read TrustedCAFile " + rootFile + ": " + std::strerror(errno));
}

// One half of the default pair, read whole; a pair that was never made is the
// common case, so the failure says what makes it.
std::string readDefaultPairFile(const char* what, const std::string& file) {
    try {
        return readPemFile(file);
    } catch (const CertificateError& e) {
        fail(std::string("Can't read default server ") + what + " " + file + ": " + e.what() +
             (e.code() == ENOENT ? " (ukesud -install creates it)" : ""));
    }
}

// Decodes PEM text held in memory with `Read` (PEM_read_bio_X509 or PEM_read_bio_PrivateKey).
template <typename Owner, auto Read>
Owner decodePem(const std::string& text, const char* noBio, const char* undecodable) {
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) fail(noBio);
    Owner decoded(Read(bio.get(), nullptr, noPassphrase, nullptr));
    if (!decoded) fail(undecodable);
    return decoded;
}

void loadDefaultServerCert(SSL_CTX* defaults) {
    const std::string certText = readDefaultPairFile("cert", defaultCertificateFile());
    std::string keyText = readDefaultPairFile("key", defaultPrivateKeyFile());
    Wiper wipeKey(keyText);

    const X509Ptr cert = decodePem<X509Ptr, PEM_read_bio_X509>(
        certText, "Can't create BIO while loading default server cert", "Can't decode default server cert");
    if (SSL_CTX_use_certificate(defaults, cert.get()) != 1) fail(opensslErrorText());

    const PkeyPtr key = decodePem<PkeyPtr, PEM_read_bio_PrivateKey>(
        keyText, "Can't create key BIO while loading default server cert", "Can't decode default server key");
    if (SSL_CTX_use_PrivateKey(defaults, key.get()) != 1) fail(opensslErrorText());
    if (SSL_CTX_check_private_key(defaults) != 1) fail(opensslErrorText());
}

}  // namespace

SslCtxPtr createServerContext(const TlsSettings& settings) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (settings.disabled) return nullptr;

    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) fail(opensslErrorText());
    // Nothing loaded later may ever fall back to a terminal prompt.
    SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);

    const std::string& certificateFile = settings.certificateFile;
    if (!certificateFile.empty()) {
        const std::string& privateKeyFile = settings.privateKeyFile;
        const std::string& passPhrase = settings.passphrase;

        ERR_clear_error();
        if (SSL_CTX_use_certificate_file(ctx.get(), certificateFile.c_str(), SSL_FILETYPE_PEM) != 1)
            fail("Error processing ServerCertificateFile: " + opensslErrorText());

        // The key is decoded here rather than by the context so that a key of another
        // certificate is reported by the check below, not as a failure to load.
        ERR_clear_error();
        BioPtr keyBio(BIO_new_file(privateKeyFile.c_str(), "r"));
        PkeyPtr key;
        if (keyBio)
            key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, configuredPassphrase,
                                              const_cast<std::string*>(&passPhrase)));
        if (!key) fail("Error processing ServerPrivateKeyFile: " + opensslErrorText());

        ERR_clear_error();
        if (X509_check_private_key(SSL_CTX_get0_certificate(ctx.get()), key.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
            fail("Error checking ServerPrivateKeyFile: " + opensslErrorText());
    } else {
        loadDefaultServerCert(ctx.get());
    }

    // The suites for TLS 1.2 and earlier: by default only those whose key exchange
    // is ephemeral. Finite-field Diffie-Hellman takes parameters as strong as the
    // server's key; TLS 1.3 keeps OpenSSL's suites, all of them forward-secret.
    std::string cipherList;
    try {
        cipherList = cipherListValue(settings.cipherList);
    } catch (const BadValue& e) {
        fail(e.what());
    }
    ERR_clear_error();
    if (SSL_CTX_set_cipher_list(ctx.get(), cipherList.c_str()) != 1)
        fail("Error processing SSLCipherList: " + opensslErrorText());
    (void)SSL_CTX_set_dh_auto(ctx.get(), 1);  // a flag set: it cannot fail

    // Connection processes share the context's ticket keys, so a client may resume in a
    // later process; with client certificates OpenSSL refuses that without a context id.
    static const unsigned char kSessionContext[] = "ukesud";
    // Refused only for an id longer than 32 bytes.
    (void)SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);

    const std::string& trustedCAFile = settings.trustedCAFile;
    if (!trustedCAFile.empty()) {
        checkTrustedCAFile(trustedCAFile);
        ERR_clear_error();
        if (SSL_CTX_load_verify_file(ctx.get(), trustedCAFile.c_str()) != 1)
            fail("Error processing TrustedCAFile: " + opensslErrorText());
        STACK_OF(X509_NAME)* clientCAs = SSL_load_client_CA_file(trustedCAFile.c_str());
        if (clientCAs == nullptr) fail("Error processing TrustedCAFile: " + opensslErrorText());
        SSL_CTX_set_client_CA_list(ctx.get(), clientCAs);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           nullptr);
    }
    return ctx;
}
