// A connected descriptor with an optional TLS layer.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <exception>
#include <string>

using SOCKET = int;
using SOCKADDR_IN = sockaddr_in;

enum socketRole { RoleServer = 0, RoleClient = 1 };

class CSocketException : public std::exception {
public:
    explicit CSocketException(const char* text);
    CSocketException(const CSocketException& other);
    CSocketException& operator=(const CSocketException&) = delete;
    ~CSocketException() override;
    const char* what() const noexcept override;

private:
    char* m_msgText;
};

class CSocket {
public:
    CSocket(const char* host, int port, socketRole role);
    CSocket(SOCKET rawSocket, socketRole role);
    ~CSocket();
    // A copy would close the descriptor and free the SSL object twice.
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    void makeSecure(SSL_CTX* defaults);
    void tearDownSSL();
    CSocket* Accept();
    void Shutdown();
    int Close();
    int ReadWait(void* data, size_t len);
    int Read(void* data, size_t len);
    int Write(const void* data, size_t len);
    int Write(const std::string& str);
    size_t readMsgLen();
    int writeMsgLen(size_t size);
    SOCKET getSocket();

private:
    friend class SSLSaver;
    void Reset(int port);
    const std::string& getSSLMessage();

    SOCKET m_rawSocket;
    socketRole m_role;
    SOCKADDR_IN m_sockaddr;
    SSL* m_SSL;
    std::string m_sslMessage;
};

// Takes the TLS layer off a socket for a while, so reads and writes go plain.
class SSLSaver {
public:
    explicit SSLSaver(CSocket& sock);
    ~SSLSaver();
    void reset();

private:
    CSocket& m_sock;
    SSL* m_SSL;
};
