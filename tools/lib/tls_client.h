// Client side of a secured login: TLS over the connection once the service has
// answered 04 'S', and the orderly hand-back to plain talk when the engine takes over.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "kesu_client.h"

namespace kesu {

struct TlsClientOptions {
    // PEM file of the CAs that may sign the service's certificate. Empty: the service
    // is not verified (it usually presents its self-signed default certificate).
    std::string caFile;
    // The name or IPv4/IPv6 address the service's certificate must carry; checked
    // only together with caFile, and only when not empty.
    std::string serverName;
    // Client certificate for services that demand one, and its key (PEM). An empty
    // keyFile takes the key from certFile.
    std::string certFile;
    std::string keyFile;
    // Unlocks an encrypted keyFile; never asked for on a terminal.
    std::string keyPassphrase;
};

class TlsClient : public Stream {
public:
    // Builds the client context from the options; throws ClientError with the reason.
    explicit TlsClient(const TlsClientOptions& options);
    ~TlsClient() override;
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Runs the client handshake on a connected descriptor (which stays owned by the
    // caller); throws ClientError with OpenSSL's reason when it fails.
    void handshake(int fd);

    int read(void* data, size_t len) override;
    int write(const void* data, size_t len) override;

    // Ends TLS the way the service does before its engine takes over: waits for the
    // service's close notification and answers it. Afterwards the descriptor carries
    // plain bytes again. False when the notification did not come.
    bool finish();

    // True once the service has sent its close notification.
    bool peerClosed() const;
    // The negotiated protocol ("TLSv1.3", ...) and the service certificate's subject.
    std::string protocol() const;
    std::string peerSubject() const;

private:
    struct CtxFree {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    std::unique_ptr<SSL_CTX, CtxFree> m_ctx;
    std::unique_ptr<SSL, SslFree> m_ssl;
    std::string m_serverName;
    bool m_verify = false;
};

// The text of OpenSSL's oldest queued error (or `fallback` when none is queued); clears the queue.
std::string tlsErrorText(const std::string& fallback);

}  // namespace kesu
