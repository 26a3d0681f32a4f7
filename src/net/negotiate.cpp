// The login exchange of one connection, from the first byte to the verdict.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "config/helpers.h"
#include "daemon/ps_display.h"
#include "daemon/ukesud.h"
#include "net/login_fields.h"

namespace {

constexpr char kSSLRequestByte = 0x04;
constexpr size_t kOpeningBytes = 6;

// Wipes the password from this process's copy of the block on every way out.
class PasswordWiper {
public:
    explicit PasswordWiper(tmnet_login_blk& block) : m_block(block) {}
    PasswordWiper(const PasswordWiper&) = delete;
    ~PasswordWiper() { explicit_bzero(m_block.login_passwd, sizeof m_block.login_passwd); }

private:
    tmnet_login_blk& m_block;
};

bool startsWith(const char (&field)[256], const char* prefix) {
    return std::strncmp(field, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void CKesuD::negotiateLogin() {
    set_ps_display("negotiating login");
    SOCKET accepted = std::exchange(m_clientSocket, -1);
    if (accepted < 0) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        accepted = accept(m_listenerSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (accepted < 0) {
            ErrorHandler("accept failed to complete", true, false, errno);
            return;
        }
    }

    m_log.write("negotiateLogin - connected to client");
    configureClientSocket(accepted);
    set_ps_display("chatting with client");
    CSocket socket(accepted, RoleServer);
    eSSLRequest sslType = SSL_DISABLE_SSL;

    // Exactly the bytes the protocol names are read before a handshake, never more,
    // so nothing sent in plain can end up counted as part of the secured stream.
    char opening[kOpeningBytes] = {};
    if (socket.ReadWait(opening, 2) != 2) return;
    size_t have = 2;
    if (opening[0] == kSSLRequestByte) {
        sslType = negotiateSSLType(socket, opening[1]);
        if (sslType == SSL_REJECT_CONN) return;
        if (sslType == SSL_REQUIRE_SSL) {
            try {
                socket.makeSecure(m_SSLDefaults.get());
            } catch (const std::exception& e) {
                m_log.line() << "Can't secure this connection - login failed: " << e.what();
                refuseLogin(std::string("Unable to secure this connection - login failed: ") + e.what(), socket);
                return;
            }
        }
        have = 0;
    }
    const size_t missing = kOpeningBytes - have;
    if (socket.ReadWait(opening + have, missing) != static_cast<int>(missing)) return;

    if (std::memcmp(opening, "GET", 3) == 0) {
        if (!icmp(m_configInfo["ServiceEnableHTTPdebug"], "false")) handleHTTP(socket);
        return;
    }

    tmnet_login_blk netLogin;
    std::memset(&netLogin, 0, sizeof netLogin);
    PasswordWiper wiper(netLogin);
    char* block = reinterpret_cast<char*>(&netLogin);
    std::memcpy(block, opening, kOpeningBytes);
    int rest = socket.ReadWait(block + kOpeningBytes, sizeof netLogin - kOpeningBytes);
    if (rest != static_cast<int>(sizeof netLogin - kOpeningBytes)) {
        m_log.line() << "login packet received...expected " << sizeof netLogin << " read "
                     << static_cast<int>(kOpeningBytes) + rest;
        tmnet_login_blk shown = netLogin;
        std::memset(shown.login_passwd, 0, sizeof shown.login_passwd);
        hexDump(&shown, sizeof shown);
        return;
    }

    if (sslType == SSL_DISABLE_SSL && m_configInfo.isSSLRequired()) {
        m_log.write("Can't secure this connection, client does not support SSL - login failed");
        refuseLogin("Unable to secure this connection - login failed", socket);
        return;
    }

    m_log.write("negotiateLogin - netLogin assembly complete");
    m_log.line() << "  user     " << oneLine(loginField(netLogin.login_user));
    m_log.write("  passwd   42");
    m_log.line() << "  host     " << oneLine(loginField(netLogin.login_host));
    m_log.line() << "  remap    " << oneLine(netLogin.login_remap);
    m_log.line() << "  startup  " << oneLine(loginField(netLogin.login_startup));
    m_log.line() << "  version  " << oneLine(netLogin.login_version);

    if (startsWith(netLogin.login_startup, "-fms_server")) {
        if (icmp(m_configInfo["ServiceDisableFMS"], "true")) {
            refuseLogin("KesuNET connections disabled on this port", socket);
            m_log.write("-fms_server found in startup and disableFMS is TRUE - rejected");
            return;
        }
    } else if (startsWith(netLogin.login_startup, "-odbc_server")) {
        if (icmp(m_configInfo["ServiceDisableODBC"], "true")) {
            refuseLogin("ODBC connections disabled on this port", socket);
            m_log.write("-odbc_server found in startup and disableODBC is TRUE - rejected");
            return;
        }
    } else if (icmp(m_configInfo["ServiceDisableLogins"], "true")) {
        refuseLogin("Interactive logins disabled on this port", socket);
        m_log.write("interactive logins are disabled - rejected");
        return;
    }

    // The verdict is counted as it is sent.
    if (authenticate(netLogin, socket)) startEngine(netLogin, socket, sslType);
}

eSSLRequest CKesuD::negotiateSSLType(CSocket& clientSocket, char request) {
    char answer = 'R';
    const char* refusal = nullptr;
    eSSLRequest result = SSL_REJECT_CONN;
    const bool haveContext = static_cast<bool>(m_SSLDefaults);

    switch (request) {
        case 'P':
            if (m_configInfo.isSSLRequired()) {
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
            if (!m_configInfo.isSSLRequired()) {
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
    clientSocket.Write(record, sizeof record);
    if (refusal != nullptr) {
        const size_t length = std::strlen(refusal) + 1;
        clientSocket.writeMsgLen(length);
        clientSocket.Write(refusal, length);
    }
    return result;
}
