// The login exchange of one connection, from the first byte to the login block.
#include "net/negotiate.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory_resource>
#include <string>

#include "config/typed_values.h"
#include "net/client_socket.h"
#include "net/http_request.h"
#include "net/proxy_header.h"
#include "net/replies.h"
#include "net/status_access.h"
#include "util/login_path.h"
#include "util/process_title.h"
#include "util/text.h"

namespace {

constexpr char kSSLRequestByte = 0x04;
constexpr size_t kOpeningBytes = 6;

LOGIN_PATH bool startsWith(const char (&field)[256], const char* prefix) {
    return std::strncmp(field, prefix, std::strlen(prefix)) == 0;
}

// The service's restrictions on the kind of login: the refusal it sent, or
// nothing when the login may go on.
LOGIN_PATH std::string admitKind(const NegotiationSettings& settings, ServiceLog& log, CSocket& socket,
                      const tmnet_login_blk& login, const std::function<void()>& beforeRefusal) {
    const auto refuse = [&](const char* reply, const char* logLine) {
        beforeRefusal();
        refuseLogin(log, socket, reply);
        log.write(logLine);
        return std::string(reply);
    };
    if (startsWith(login.login_startup, "-fms_server")) {
        if (settings.disableFms)
            return refuse("KesuNET connections disabled on this port",
                          "-fms_server found in startup and disableFMS is TRUE - rejected");
    } else if (startsWith(login.login_startup, "-odbc_server")) {
        if (settings.disableOdbc)
            return refuse("ODBC connections disabled on this port",
                          "-odbc_server found in startup and disableODBC is TRUE - rejected");
    } else if (settings.disableLogins) {
        return refuse("Interactive logins disabled on this port", "interactive logins are disabled - rejected");
    }
    return {};
}

// The paths of the exchange that are no login, kept out of the login's code.

[[gnu::cold]] void refuseUnsecured(ServiceLog& log, CSocket& socket, const std::exception& e) {
    log.line() << "Can't secure this connection - login failed: " << e.what();
    refuseLogin(log, socket, std::string("Unable to secure this connection - login failed: ") + e.what());
}

// A GET: the status page, or the figures for a request that names them.
[[gnu::cold]] void readGet(CSocket& socket, const char (&opening)[kOpeningBytes], Negotiation& result) {
    result.outcome = Negotiated::StatusPage;
    // Only a request that may be for the figures is read further; every other
    // one gets the page at once, as it always has.
    if (std::memcmp(opening, "GET /m", kOpeningBytes) == 0) {
        const auto line = readRequestLine(socket, std::string(opening, kOpeningBytes));
        const auto request = line ? parseRequestLine(*line) : std::nullopt;
        if (request && isMetricsPath(request->path)) {
            result.outcome = Negotiated::Metrics;
            skipRequestHeaders(socket);
        }
    }
}

// Another method's request, read up to its header's end.
[[gnu::cold]] void readOtherMethod(CSocket& socket, const std::string& start, MethodOpening method, Negotiation& result) {
    const auto line = readRequestLine(socket, start);
    if (!line) return;
    // Only a HEAD request's target matters: the page or the figures.
    const auto request = method == MethodOpening::Head ? parseRequestLine(*line) : std::nullopt;
    if (method == MethodOpening::Head && !request) return;
    // The answer follows the whole request, so that closing after it resets nothing unread.
    skipRequestHeaders(socket);
    if (method == MethodOpening::Other) {
        result.outcome = Negotiated::MethodNotAllowed;
    } else {
        result.outcome = isMetricsPath(request->path) ? Negotiated::Metrics : Negotiated::StatusPage;
        result.headOnly = true;
    }
}

[[gnu::cold]] void logShortBlock(ServiceLog& log, const tmnet_login_blk& login, int got) {
    log.line() << "login packet received...expected " << sizeof login << " read " << got;
    tmnet_login_blk shown = login;
    std::memset(shown.login_passwd, 0, sizeof shown.login_passwd);
    hexDump(log, &shown, sizeof shown);
}

}  // namespace

LOGIN_PATH Negotiation negotiateLogin(const NegotiationSettings& settings, SSL_CTX* tls, ServiceLog& log, CSocket& socket,
                           tmnet_login_blk& login, const RefusalNotice& beforeRefusal) {
    setProcessTitle("negotiating login");
    log.write("negotiateLogin - connected to client");
    configureClientSocket(settings.socket, socket.getSocket());
    setProcessTitle("chatting with client");
    Negotiation result;

    // Exactly the bytes the protocol names are read before a handshake, never more,
    // so nothing sent in plain can end up counted as part of the secured stream.
    char opening[kOpeningBytes] = {};
    if (socket.ReadWait(opening, 2) != 2) return result;
    size_t have = 2;
    if (opening[0] == kSSLRequestByte) {
        result.sslType = negotiateSSLType(settings.tlsRequired, tls != nullptr, socket, opening[1]);
        if (result.sslType == SSL_REJECT_CONN) return result;
        if (result.sslType == SSL_REQUIRE_SSL) {
            try {
                socket.makeSecure(tls);
            } catch (const std::exception& e) {
                refuseUnsecured(log, socket, e);
                return result;
            }
        }
        have = 0;
    }
    const size_t missing = kOpeningBytes - have;
    if (socket.ReadWait(opening + have, missing) != static_cast<int>(missing)) return result;

    // Only the balancers of ProxyProtocolFrom may say whose connection this is,
    // and only before anything else: any other header would claim a client's address.
    if (have == 2 && looksLikeProxyHeader(opening, kOpeningBytes)) {
        log.write("negotiateLogin - PROXY header from an address not in ProxyProtocolFrom - refused");
        return result;
    }

    if (std::memcmp(opening, "GET", 3) == 0) {
        if (settings.statusPage) readGet(socket, opening, result);
        return result;
    }

    // Other methods (a health checker's HEAD, say) are told from a login block by
    // their name and blank; a longer name takes a few bytes more, one at a time,
    // which go into the block when they turn out to be one.
    std::string start(opening, kOpeningBytes);
    MethodOpening method = classifyMethodOpening(start);
    while (method == MethodOpening::Partial) {
        char c = 0;
        if (socket.ReadWait(&c, 1) != 1) return result;
        start.push_back(c);
        method = classifyMethodOpening(start);
    }
    if (method != MethodOpening::NotHttp) {
        if (settings.statusPage) readOtherMethod(socket, start, method, result);
        return result;
    }

    std::memset(&login, 0, sizeof login);
    char* block = reinterpret_cast<char*>(&login);
    std::memcpy(block, start.data(), start.size());
    const int rest = socket.ReadWait(block + start.size(), sizeof login - start.size());
    if (rest != static_cast<int>(sizeof login - start.size())) {
        logShortBlock(log, login, static_cast<int>(start.size()) + rest);
        return result;
    }

    if (result.sslType == SSL_DISABLE_SSL && settings.tlsRequired) {
        log.write("Can't secure this connection, client does not support SSL - login failed");
        result.refusal = "Unable to secure this connection - login failed";
        result.refusedFor = KindRefusal::TlsRequired;
        if (beforeRefusal) beforeRefusal(KindRefusal::TlsRequired, false);
        refuseLogin(log, socket, result.refusal);
        return result;
    }

    // The block's lines in one write, so that they stay together among those of other connections.
    std::pmr::string lines;
    lines.reserve(128 + sizeof login);
    lines.append("negotiateLogin - netLogin assembly complete\n  user     ");
    appendOneLine(lines, loginView(login.login_user));
    lines.append("\n  passwd   42\n  host     ");
    appendOneLine(lines, loginView(login.login_host));
    lines.append("\n  remap    ");
    lines.push_back(oneLine(login.login_remap));
    lines.append("\n  startup  ");
    appendOneLine(lines, loginView(login.login_startup));
    lines.append("\n  version  ");
    lines.push_back(oneLine(login.login_version));
    lines.append(1, '\n');
    log.writeText(lines);

    result.refusal = admitKind(settings, log, socket, login, [&] {
        if (beforeRefusal) beforeRefusal(KindRefusal::KindDisabled, result.sslType == SSL_REQUIRE_SSL);
    });
    if (result.refusal.empty())
        result.outcome = Negotiated::Login;
    else
        result.refusedFor = KindRefusal::KindDisabled;
    return result;
}

LOGIN_PATH eSSLRequest negotiateSSLType(bool tlsRequired, bool haveContext, CSocket& socket, char request) {
    char answer = 'R';
    const char* refusal = nullptr;
    eSSLRequest result = SSL_REJECT_CONN;

    switch (request) {
        case 'P':
            if (tlsRequired) {
                refusal = "This server does not permit plaintext connections (SSL required)";
            } else {
                answer = 'P';
                result = SSL_DISABLE_SSL;
            }
            break;
        case 'S':
            if (haveContext) {
                answer = 'S';
                result = SSL_REQUIRE_SSL;
            } else {
                refusal = "This server does not permit SSL connections";
            }
            break;
        case 'p':
            if (!tlsRequired) {
                answer = 'P';
                result = SSL_DISABLE_SSL;
            } else if (haveContext) {
                answer = 'S';
                result = SSL_REQUIRE_SSL;
            }
            // Required but no context (a service never starts that way): promising a
            // handshake that cannot happen would leave the client stranded, so refuse.
            break;
        case 's':
            answer = haveContext ? 'S' : 'P';
            result = haveContext ? SSL_REQUIRE_SSL : SSL_DISABLE_SSL;
            break;
        default:
            break;
    }

    const char record[2] = {kSSLRequestByte, answer};
    socket.Write(record, sizeof record);
    if (refusal != nullptr) {
        const size_t length = std::strlen(refusal) + 1;
        socket.writeMsgLen(length);
        socket.Write(refusal, length);
    }
    return result;
}

void hexDump(ServiceLog& log, const void* src, size_t len) {
    const auto* bytes = static_cast<const unsigned char*>(src);
    std::string text = "hex dump of " + std::to_string(len) + " bytes\n";
    text.reserve(text.size() + 1 + len * 3 + len / 16 + 1);
    for (size_t i = 0; i < len; ++i) {
        if (i % 16 == 0) text += '\n';
        char entry[4];
        std::snprintf(entry, sizeof entry, "%02X ", bytes[i]);
        text += entry;
    }
    // One write for the whole dump, so lines of other processes cannot fall between its rows.
    log.write(text);
}
