/*
 * Carries a login's bytes over TLS on a descriptor that the caller opened and keeps. The
 * constructor prepares the context with the CAs, certificate and key; handshake() then makes a
 * session from it, and until that has happened read() and write() return -1. finish() ends the
 * session but leaves the descriptor open for plain bytes. Loading a CA file sets m_verify, which
 * makes handshake() check the service's name as well.
 */
#include "tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

namespace kesu {

namespace {

// Takes the place of OpenSSL's default, which would prompt on the terminal. Returning -1 makes the
// key load fail, both for an empty passphrase and for one longer than OpenSSL's buffer, which is
// not cut to fit.
int givePassphrase(char* buf, int size, int /*rwflag*/, void* userdata) {
    const auto* pass = static_cast<const std::string*>(userdata);
    if (pass == nullptr || pass->empty() || size <= 0 || pass->size() > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, pass->data(), pass->size());
    return static_cast<int>(pass->size());
}

bool isAddress(const std::string& name) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

std::string tlsErrorText(const std::string& fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

TlsClient::TlsClient(const TlsClientOptions& options) : m_serverName(options.serverName) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Errors left in this thread's queue by earlier calls would otherwise be reported as the cause
    // of a failure below.
    ERR_clear_error();
    m_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!m_ctx) throw ClientError("cannot create a TLS context: " + tlsErrorText("unknown error"));

    if (!options.caFile.empty()) {
        if (SSL_CTX_load_verify_file(m_ctx.get(), options.caFile.c_str()) != 1)
            throw ClientError("cannot load the CA file " + options.caFile + ": " + tlsErrorText("no certificates"));
        SSL_CTX_set_verify(m_ctx.get(), SSL_VERIFY_PEER, nullptr);
        m_verify = true;
    }

    if (!options.certFile.empty()) {
        const std::string& keyFile = options.keyFile.empty() ? options.certFile : options.keyFile;
        // The passphrase is used while the key loads and forgotten right after.
        SSL_CTX_set_default_passwd_cb(m_ctx.get(), givePassphrase);
        SSL_CTX_set_default_passwd_cb_userdata(m_ctx.get(), const_cast<std::string*>(&options.keyPassphrase));
        const bool loaded =
            SSL_CTX_use_certificate_chain_file(m_ctx.get(), options.certFile.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(m_ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(m_ctx.get()) == 1;
        // The context outlives the caller's options, so it must not keep a pointer into them. This
        // runs before the throw below as well.
        SSL_CTX_set_default_passwd_cb_userdata(m_ctx.get(), nullptr);
        if (!loaded)
            throw ClientError("cannot load the client certificate " + options.certFile + " and key " + keyFile +
                              ": " + tlsErrorText("unknown error"));
    }
}

TlsClient::~TlsClient() = default;

void TlsClient::handshake(int fd) {
    ERR_clear_error();
    m_ssl.reset(SSL_new(m_ctx.get()));
    if (!m_ssl || SSL_set_fd(m_ssl.get(), fd) != 1)
        throw ClientError("cannot set up TLS: " + tlsErrorText("unknown error"));
    // The name has to be set before SSL_connect(), which checks it along with the chain. An
    // address is compared with the certificate's IP entries, anything else as a host name.
    if (m_verify && !m_serverName.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl.get());
        const bool set = isAddress(m_serverName)
                             ? X509_VERIFY_PARAM_set1_ip_asc(param, m_serverName.c_str()) == 1
                             : X509_VERIFY_PARAM_set1_host(param, m_serverName.c_str(), 0) == 1;
        if (!set) throw ClientError("cannot check the service's name " + m_serverName);
    }
    // Server name indication carries host names only, so an address is not sent. A name goes out
    // even when the service is not verified.
    if (!m_serverName.empty() && !isAddress(m_serverName))
        SSL_set_tlsext_host_name(m_ssl.get(), m_serverName.c_str());

    if (SSL_connect(m_ssl.get()) != 1) {
        // A failed certificate check has its own code, which says more than the queued error, for
        // example that the certificate has expired.
        const long verdict = SSL_get_verify_result(m_ssl.get());
        std::string reason = verdict != X509_V_OK ? X509_verify_cert_error_string(verdict)
                                                  : tlsErrorText("the connection ended during the handshake");
        throw ClientError("TLS handshake failed: " + reason);
    }
}

int TlsClient::read(void* data, size_t len) {
    if (!m_ssl) return -1;
    const int got = SSL_read(m_ssl.get(), data, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    if (got > 0) return got;
    // Only the peer's close notification counts as an orderly end. A TCP close without one gives
    // -1, so cut-off data is not taken for complete.
    return SSL_get_error(m_ssl.get(), got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

int TlsClient::write(const void* data, size_t len) {
    if (!m_ssl) return -1;
    return SSL_write(m_ssl.get(), data, len > INT_MAX ? INT_MAX : static_cast<int>(len));
}

bool TlsClient::finish() {
    if (!m_ssl) return false;
    // Records the service sent before its notification (session tickets among them)
    // are consumed here; any application data at this point is discarded.
    char scratch[256];
    // The loop is skipped if an earlier read() already met the notification. With read-ahead off,
    // as it is by default, OpenSSL takes no bytes beyond that record, so plain bytes sent after it
    // stay in the socket.
    while (!peerClosed()) {
        const int got = SSL_read(m_ssl.get(), scratch, sizeof scratch);
        if (got > 0) continue;
        if (SSL_get_error(m_ssl.get(), got) != SSL_ERROR_ZERO_RETURN) return false;
    }
    // Our notification goes out; the service's has arrived, so this completes at once.
    return SSL_shutdown(m_ssl.get()) == 1;
}

bool TlsClient::peerClosed() const {
    // The flag changes as reads process incoming records; nothing is read from the socket here.
    return m_ssl && (SSL_get_shutdown(m_ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

std::string TlsClient::protocol() const { return m_ssl ? SSL_get_version(m_ssl.get()) : ""; }

std::string TlsClient::peerSubject() const {
    if (!m_ssl) return {};
    X509* peer = SSL_get0_peer_certificate(m_ssl.get());
    if (peer == nullptr) return {};
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
    return buf;
}

}  // namespace kesu
