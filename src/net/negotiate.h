// The login exchange of one connection, from its first byte to the login block
// that authentication takes over.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <string>

#include "config/settings.h"
#include "net/client_socket.h"
#include "net/csocket.h"
#include "net/records.h"
#include "util/inet_address.h"
#include "util/service_log.h"

enum class Negotiated {
    Ended,       // the connection is done with: refused, broken off or short
    StatusPage,  // an HTTP request, with the status page enabled
    Metrics,     // an HTTP request for the service's figures ("GET /metrics"), likewise
    MethodNotAllowed,  // an HTTP request with a method the page does not serve, read up to its header's end
    Login,       // a whole login block that the service's restrictions let through
};

// Why the service refused a whole login block.
enum class KindRefusal {
    None,
    TlsRequired,   // a login in plain where TLS is required
    KindDisabled,  // the service takes no logins of its kind
};

struct Negotiation {
    Negotiated outcome = Negotiated::Ended;
    eSSLRequest sslType = SSL_DISABLE_SSL;
    // Why the service refused a whole login block (the reply it sent); empty
    // when it did not, or when the connection ended before the block came.
    std::string refusal;
    KindRefusal refusedFor = KindRefusal::None;
    // StatusPage and Metrics: a HEAD request, answered with the header alone.
    bool headOnly = false;
};

// `NegotiationSettings` (config/settings.h): what the exchange takes from the configuration, read once with it.

// Told of a whole login block's refusal (why, and whether over TLS) before the
// client is sent it, so that a figure counted there is in place by the time the
// client can ask for it.
using RefusalNotice = std::function<void(KindRefusal why, bool tls)>;

// Reads the SSL request and the TLS handshake when the client asks for one, the
// opening bytes, and the login block into `login`, which it logs without the
// password; applies the service's restrictions on the kind of login and refuses
// with a reply itself. `tls` is the service's context, null when TLS is disabled.
Negotiation negotiateLogin(const NegotiationSettings& settings, SSL_CTX* tls, ServiceLog& log, CSocket& socket,
                           tmnet_login_blk& login, const RefusalNotice& beforeRefusal = {});

// Answers the SSL request letter `request` (with a refusal text where the
// service refuses) and returns what was agreed.
eSSLRequest negotiateSSLType(bool tlsRequired, bool haveContext, CSocket& socket, char request);

// A byte dump for the service log: a header line, an empty line, rows of sixteen.
void hexDump(ServiceLog& log, const void* src, size_t len);
