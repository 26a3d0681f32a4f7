// The server's TLS context, built once at start and inherited by every connection process.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/unique_fd.h"
#include "daemon/ukesud.h"
#include "net/default_cert.h"

namespace {

// Suites without server authentication are never offered: "!ADH" alone leaves
// the anonymous ECDH suites in.
constexpr const char* kCipherList = "ALL:!ADH:!EXP:!MD5:!aNULL:@STRENGTH";

std::string g_sslMessage;  // the text behind CKesuD::getSSLMessage

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Hands OpenSSL the configured passphrase. A service has no terminal to ask on,
// so without a passphrase an encrypted key simply fails to load.
int configuredPassphrase(char* buf, int size, int /*rwflag*/, void* userdata) {
    const auto* pass = static_cast<const std::string*>(userdata);
    if (pass == nullptr || pass->empty() || size <= 0 || pass->size() > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, pass->data(), pass->size());
    return static_cast<int>(pass->size());
}

int noPassphrase(char*, int, int, void*) { return -1; }

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Wipes a string holding key material before it is released.
struct Wiped {
    std::string& text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

}  // namespace

const std::string& CKesuD::getSSLMessage() {
    // Reason texts of the TLS library are registered here at the latest.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    unsigned long code = ERR_get_error();
    const char* reason = nullptr;
    if (code == 0) {
        g_sslMessage = "No SSL error reported";
    } else if (ERR_SYSTEM_ERROR(code)) {
        // OpenSSL keeps no text for errors of the C library; its own listing shows strerror's.
        g_sslMessage = std::strerror(ERR_GET_REASON(code));
    } else if ((reason = ERR_reason_error_string(code)) != nullptr) {
        g_sslMessage = reason;
    } else {
        char buf[40];
        std::snprintf(buf, sizeof buf, "SSL error code: %lu", code);
        g_sslMessage = buf;
    }
    return g_sslMessage;
}

void CKesuD::checkServerCertificate(const std::string&, const std::string&, const std::string&) {}

void CKesuD::checkTrustedCAFile(const std::string& rootFile) {
    UniqueFd fd(open(rootFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) fail("Can't read TrustedCAFile " + rootFile + ": " + std::strerror(errno));
}

void CKesuD::initializeSSL() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    m_SSLDefaults.reset();
    if (m_configInfo.isSSLDisabled()) return;

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) fail(getSSLMessage());
    // Nothing loaded later may ever fall back to a terminal prompt.
    SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);

    const std::string certificateFile = m_configInfo["ServerCertificateFile"];
    if (!certificateFile.empty()) {
        const std::string privateKeyFile = m_configInfo["ServerPrivateKeyFile"];
        const std::string& passPhrase = m_configInfo["ServerPrivateKeyPassphrase"];
        checkServerCertificate(certificateFile, privateKeyFile, passPhrase);

        ERR_clear_error();
        if (SSL_CTX_use_certificate_file(ctx.get(), certificateFile.c_str(), SSL_FILETYPE_PEM) != 1)
            fail("Error processing ServerCertificateFile: " + getSSLMessage());

        // The key is decoded here rather than by the context so that a key of another
        // certificate is reported by the check below, not as a failure to load.
        ERR_clear_error();
        std::unique_ptr<BIO, BioFree> keyBio(BIO_new_file(privateKeyFile.c_str(), "r"));
        std::unique_ptr<EVP_PKEY, PkeyFree> key;
        if (keyBio)
            key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, configuredPassphrase,
                                              const_cast<std::string*>(&passPhrase)));
        if (!key) fail("Error processing ServerPrivateKeyFile: " + getSSLMessage());

        ERR_clear_error();
        if (X509_check_private_key(SSL_CTX_get0_certificate(ctx.get()), key.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
            fail("Error checking ServerPrivateKeyFile: " + getSSLMessage());
    } else {
        loadDefaultServerCert(ctx.get());
    }

    ERR_clear_error();
    if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1) fail(getSSLMessage());

    // Connection processes share the context's ticket keys, so a client may resume in a
    // later process; with client certificates OpenSSL refuses that without a context id.
    static const unsigned char kSessionContext[] = "ukesud";
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);

    const std::string trustedCAFile = m_configInfo["TrustedCAFile"];
    if (!trustedCAFile.empty()) {
        checkTrustedCAFile(trustedCAFile);
        ERR_clear_error();
        if (SSL_CTX_load_verify_file(ctx.get(), trustedCAFile.c_str()) != 1)
            fail("Error processing TrustedCAFile: " + getSSLMessage());
        STACK_OF(X509_NAME)* clientCAs = SSL_load_client_CA_file(trustedCAFile.c_str());
        if (clientCAs == nullptr) fail("Error processing TrustedCAFile: " + getSSLMessage());
        SSL_CTX_set_client_CA_list(ctx.get(), clientCAs);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           nullptr);
    }
    m_SSLDefaults = std::move(ctx);
}

void CKesuD::loadDefaultServerCert(SSL_CTX* defaults) {
    std::string certText, keyText, error;
    Wiped wipeKey{keyText};
    const std::string certFile = defaultCertificateFile();
    const std::string keyFile = defaultPrivateKeyFile();
    // A pair that was never made is the common case; say what makes it.
    const std::string missing = std::strerror(ENOENT);
    if (!readPemFile(certFile, certText, error))
        fail("Can't read default server cert " + certFile + ": " + error +
             (error == missing ? " (ukesud -install creates it)" : ""));
    if (!readPemFile(keyFile, keyText, error))
        fail("Can't read default server key " + keyFile + ": " + error +
             (error == missing ? " (ukesud -install creates it)" : ""));

    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
    if (!certBio) fail("Can't create BIO while loading default server cert");
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    if (!cert) fail("Can't decode default server cert");
    if (SSL_CTX_use_certificate(defaults, cert.get()) != 1) fail(getSSLMessage());

    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    if (!keyBio) fail("Can't create key BIO while loading default server cert");
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    if (!key) fail("Can't decode default server key");
    if (SSL_CTX_use_PrivateKey(defaults, key.get()) != 1) fail(getSSLMessage());
    if (SSL_CTX_check_private_key(defaults) != 1) fail(getSSLMessage());
}
