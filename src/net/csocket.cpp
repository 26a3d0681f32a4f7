#include "net/csocket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "util/login_path.h"

namespace {

// OpenSSL counts in int; a larger request is served in several calls by the callers' loops.
int clampToInt(size_t len) { return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len); }

}  // namespace

LOGIN_PATH CSocket::CSocket(SOCKET rawSocket) : m_rawSocket(rawSocket) {}

// Freeing the TLS connection sends nothing on the wire; an engine that inherited
// the descriptor never gets here.
LOGIN_PATH CSocket::~CSocket() { Close(); }

LOGIN_PATH void CSocket::makeSecure(SSL_CTX* defaults) {
    if (defaults == nullptr) return;
    // The reason reported must belong to this handshake, not to whatever this process inherited.
    ERR_clear_error();
    m_SSL.reset(SSL_new(defaults));
    if (!m_SSL) throw CSocketException(opensslErrorText());
    if (SSL_set_fd(m_SSL.get(), m_rawSocket) != 1) throw CSocketException(opensslErrorText());
    if (SSL_accept(m_SSL.get()) != 1) throw CSocketException(opensslErrorText());
}

LOGIN_PATH void CSocket::tearDownSSL() {
    if (!m_SSL) return;
    if (SSL_shutdown(m_SSL.get()) == 0) SSL_shutdown(m_SSL.get());
}

void CSocket::Shutdown() {
    // A peer already gone makes this fail; the close that follows ends the connection all the same.
    if (m_rawSocket >= 0) (void)shutdown(m_rawSocket, SHUT_WR);
}

LOGIN_PATH int CSocket::Close() {
    if (m_rawSocket < 0) return 0;
    int result = close(m_rawSocket);
    m_rawSocket = -1;
    return result;
}

LOGIN_PATH int CSocket::ReadWait(void* data, size_t len) {
    char* position = static_cast<char*>(data);
    size_t missing = len;
    while (missing > 0) {
        int got = m_SSL ? SSL_read(m_SSL.get(), position, clampToInt(missing))
                        : static_cast<int>(recv(m_rawSocket, position, missing > INT_MAX ? INT_MAX : missing, 0));
        // An interrupted read is not retried: that is how the handshake alarm cuts off a stalled peer.
        if (got <= 0) return -1;
        position += got;
        missing -= static_cast<size_t>(got);
    }
    return static_cast<int>(len - missing);
}

LOGIN_PATH int CSocket::Read(void* data, size_t len) {
    if (m_SSL) return SSL_read(m_SSL.get(), data, clampToInt(len));
    if (data == nullptr || len == 0) return -1;
    return static_cast<int>(recv(m_rawSocket, data, len > INT_MAX ? INT_MAX : len, 0));
}

LOGIN_PATH int CSocket::Write(const void* data, size_t len) {
    if (m_SSL) return SSL_write(m_SSL.get(), data, clampToInt(len));
    if (data == nullptr || len == 0) return -1;
    // MSG_NOSIGNAL: a vanished peer yields -1 even where SIGPIPE is not ignored.
    return static_cast<int>(send(m_rawSocket, data, len > INT_MAX ? INT_MAX : len, MSG_NOSIGNAL));
}

LOGIN_PATH int CSocket::Write(const std::string& str) { return Write(str.c_str(), str.size()); }

LOGIN_PATH int CSocket::writeMsgLen(size_t size) {
    uint32_t wire = htonl(static_cast<uint32_t>(size));
    return Write(&wire, sizeof wire);
}

LOGIN_PATH SOCKET CSocket::getSocket() { return m_rawSocket; }
