// A connected descriptor with an optional TLS layer.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "util/error.h"
#include "util/openssl.h"

using SOCKET = int;

// A failed TLS handshake; the text is the library's reason.
class CSocketException : public Error {
public:
    using Error::Error;
};

// Owns the descriptor (closed when the wrapper goes) and, after a handshake, the
// TLS connection, through which every read and write then goes. Reads and
// writes report as the system calls do: a count, or -1.
class CSocket {
public:
    explicit CSocket(SOCKET rawSocket);
    ~CSocket();
    // A copy would close the descriptor twice.
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Server side of a TLS handshake with `defaults`; nothing with a null
    // context. Throws CSocketException when the handshake fails.
    void makeSecure(SSL_CTX* defaults);
    // Ends the TLS conversation (waiting for the peer's close notification) and
    // leaves the descriptor open for whoever takes it over.
    void tearDownSSL();
    // Ends the sending direction only: the peer sees end of stream.
    void Shutdown();
    int Close();
    // Exactly `len` bytes: `len`, or -1 when the stream ends, fails or is interrupted first.
    int ReadWait(void* data, size_t len);
    // One read or one write; plain ones refuse null data or zero length with -1.
    int Read(void* data, size_t len);
    int Write(const void* data, size_t len);
    int Write(const std::string& str);
    // A length as 4 bytes, big-endian, in one write.
    int writeMsgLen(size_t size);
    SOCKET getSocket();

private:
    SOCKET m_rawSocket;
    SslPtr m_SSL;
};
