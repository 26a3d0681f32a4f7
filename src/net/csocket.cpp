#include "net/csocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// OpenSSL counts in int; a larger request is served in several calls by the callers' loops.
int clampToInt(size_t len) { return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len); }

}  // namespace

CSocketException::CSocketException(const char* text) : m_msgText(strdup(text ? text : "")) {}

CSocketException::CSocketException(const CSocketException& other) : std::exception(other), m_msgText(strdup(other.what())) {}

CSocketException::~CSocketException() { free(m_msgText); }

const char* CSocketException::what() const noexcept { return m_msgText ? m_msgText : "out of memory"; }

CSocket::CSocket(const char* host, int port, socketRole role)
    : m_rawSocket(-1), m_role(role), m_sockaddr{}, m_SSL(nullptr) {
    if (host == nullptr) throw CSocketException("Invalid parameters");
    Reset(port);

    in_addr_t address = inet_addr(host);
    if (address == INADDR_NONE) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
            Close();
            throw CSocketException("Unable to resolve this address");
        }
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(found);
    }
    m_sockaddr.sin_addr.s_addr = address;

    if (connect(m_rawSocket, reinterpret_cast<const sockaddr*>(&m_sockaddr), sizeof m_sockaddr) != 0) {
        Close();
        throw CSocketException("connect( ) failed");
    }
}

CSocket::CSocket(SOCKET rawSocket, socketRole role)
    : m_rawSocket(rawSocket), m_role(role), m_sockaddr{}, m_SSL(nullptr) {}

CSocket::~CSocket() {
    Close();
    // Freeing sends nothing on the wire; an engine that inherited the descriptor never gets here.
    SSL_free(m_SSL);
}

void CSocket::Reset(int port) {
    m_rawSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_rawSocket < 0) throw CSocketException("socket( ) failed");
    m_sockaddr = {};
    m_sockaddr.sin_family = AF_INET;
    m_sockaddr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    m_sockaddr.sin_addr.s_addr = 0;
}

void CSocket::makeSecure(SSL_CTX* defaults) {
    if (defaults == nullptr) return;
    // The reason reported must belong to this handshake, not to whatever this process inherited.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    ERR_clear_error();
    m_SSL = SSL_new(defaults);
    if (m_SSL == nullptr) throw CSocketException(getSSLMessage().c_str());
    SSL_set_fd(m_SSL, m_rawSocket);
    if (SSL_accept(m_SSL) != 1) throw CSocketException(getSSLMessage().c_str());
}

void CSocket::tearDownSSL() {
    if (m_SSL == nullptr) return;
    if (SSL_shutdown(m_SSL) == 0) SSL_shutdown(m_SSL);
}

const std::string& CSocket::getSSLMessage() {
    unsigned long code = ERR_get_error();
    if (code == 0) {
        m_sslMessage = "No SSL error reported";
    } else if (const char* reason = ERR_reason_error_string(code)) {
        m_sslMessage = reason;
    } else {
        m_sslMessage = "SSL error code " + std::to_string(code);
    }
    return m_sslMessage;
}

CSocket* CSocket::Accept() {
    socklen_t length = sizeof m_sockaddr;
    SOCKET accepted = accept(m_rawSocket, reinterpret_cast<sockaddr*>(&m_sockaddr), &length);
    if (accepted < 0) return nullptr;
    CSocket* wrapper = new (std::nothrow) CSocket(accepted, RoleServer);
    if (wrapper == nullptr) close(accepted);
    return wrapper;
}

void CSocket::Shutdown() {
    if (m_rawSocket >= 0) shutdown(m_rawSocket, SHUT_WR);
}

int CSocket::Close() {
    if (m_rawSocket < 0) return 0;
    int result = close(m_rawSocket);
    m_rawSocket = -1;
    return result;
}

int CSocket::ReadWait(void* data, size_t len) {
    char* position = static_cast<char*>(data);
    size_t missing = len;
    while (missing > 0) {
        int got = m_SSL ? SSL_read(m_SSL, position, clampToInt(missing))
                        : static_cast<int>(recv(m_rawSocket, position, missing > INT_MAX ? INT_MAX : missing, 0));
        // An interrupted read is not retried: that is how the handshake alarm cuts off a stalled peer.
        if (got <= 0) return -1;
        position += got;
        missing -= static_cast<size_t>(got);
    }
    return static_cast<int>(len - missing);
}

int CSocket::Read(void* data, size_t len) {
    if (m_SSL) return SSL_read(m_SSL, data, clampToInt(len));
    if (data == nullptr || len == 0) return -1;
    return static_cast<int>(recv(m_rawSocket, data, len > INT_MAX ? INT_MAX : len, 0));
}

int CSocket::Write(const void* data, size_t len) {
    if (m_SSL) return SSL_write(m_SSL, data, clampToInt(len));
    if (data == nullptr || len == 0) return -1;
    // MSG_NOSIGNAL: a vanished peer yields -1 even where SIGPIPE is not ignored.
    return static_cast<int>(send(m_rawSocket, data, len > INT_MAX ? INT_MAX : len, MSG_NOSIGNAL));
}

int CSocket::Write(const std::string& str) { return Write(str.c_str(), str.size()); }

size_t CSocket::readMsgLen() {
    uint32_t wire = 0;
    if (ReadWait(&wire, sizeof wire) != static_cast<int>(sizeof wire)) return static_cast<size_t>(-1);
    return ntohl(wire);
}

int CSocket::writeMsgLen(size_t size) {
    uint32_t wire = htonl(static_cast<uint32_t>(size));
    return Write(&wire, sizeof wire);
}

SOCKET CSocket::getSocket() { return m_rawSocket; }

SSLSaver::SSLSaver(CSocket& sock) : m_sock(sock), m_SSL(sock.m_SSL) { sock.m_SSL = nullptr; }

SSLSaver::~SSLSaver() { reset(); }

void SSLSaver::reset() { m_sock.m_SSL = m_SSL; }
