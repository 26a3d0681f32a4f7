/*
 * Runs the socket wrapper against real connected AF_UNIX stream pairs. A test hands one end to the
 * wrapper through release(), which leaves the wrapper as the owner that must close it, and plays
 * the remote side on the other end with raw system calls. pending() then shows what has reached a
 * queue, so return values and the bytes on the wire can both be compared. Where both sides must
 * act at once, as in a trickled read or a TLS handshake, a second thread drives the peer and is
 * joined before its results are examined.
 */
#include "net/csocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.h"

namespace {

struct Pair {
    UniqueFd ours;
    UniqueFd peer;
};

Pair makePair() {
    int fds[2];
    // ASSERT macros return without a value, so they cannot be used in a function that returns one;
    // hence EXPECT.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void sendBytes(int fd, const std::string& bytes) {
    // A partial send counts as a failure. A fatal failure leaves this helper, not the test that
    // called it.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// What is waiting on `fd` right now, without blocking.
std::string pending(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // An empty queue gives -1 and a closed peer 0; both end the loop with what was gathered.
        // The bytes are consumed, so a later call reports newer ones.
        if (got <= 0) break;
        all.append(buffer, static_cast<size_t>(got));
    }
    return all;
}

// Asks about the number alone: another file reopened under the same number also counts as open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(CSocket, ReadWaitCollectsSegmentsAndNeverReadsAhead) {
    Pair pair = makePair();
    CSocket socket(pair.ours.release());
    std::string sent(400, '\0');
    // The pattern repeats after 256 bytes, so lost or shifted data shows up. Index 331 holds 2317
    // mod 256 = 13.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);

    // Segments that trickle in force several reads; the bytes past 331 must stay queued.
    std::thread writer([&] {
        // Eight segments of 50. Byte 331 falls in the seventh, which leaves 19 of its bytes plus
        // the eighth segment, 69 in all, for the queue.
        for (size_t at = 0; at < sent.size(); at += 50) {
            sendBytes(pair.peer.get(), sent.substr(at, 50));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<char> buffer(400, 'Z');
    EXPECT_EQ(socket.ReadWait(buffer.data(), 331), 331);
    // ReadWait can return while the last segment is still unsent; without the join, the check of
    // the queue below could miss it.
    writer.join();
    EXPECT_EQ(std::string(buffer.data(), 331), sent.substr(0, 331));
    EXPECT_EQ(std::string(buffer.data() + 331, 69), std::string(69, 'Z'));
    EXPECT_EQ(pending(socket.getSocket()), sent.substr(331));
}

TEST(CSocket, ReadWaitFailsOnEarlyCloseAndReadsNothingForZero) {
    Pair pair = makePair();
    CSocket socket(pair.ours.release());
    char buffer[331];
    EXPECT_EQ(socket.ReadWait(buffer, 0), 0);

    sendBytes(pair.peer.get(), std::string(100, 'a'));
    pair.peer.reset();
    // The 100 bytes sent before the close are still delivered, but a read that ends short reports
    // -1 instead of their count.
    EXPECT_EQ(socket.ReadWait(buffer, 331), -1);
    EXPECT_EQ(std::string(buffer, 100), std::string(100, 'a'));
}

TEST(CSocket, PlainReadAndWriteRefuseNullOrEmptyWithoutSystemCall) {
    Pair pair = makePair();
    CSocket socket(pair.ours.release());
    char byte = 'x';
    EXPECT_EQ(socket.Write(nullptr, 5), -1);
    EXPECT_EQ(socket.Write(&byte, 0), -1);
    EXPECT_EQ(socket.Write(std::string()), -1);
    EXPECT_EQ(socket.Read(nullptr, 5), -1);
    EXPECT_EQ(socket.Read(&byte, 0), -1);
    EXPECT_EQ(pending(pair.peer.get()), "");

    EXPECT_EQ(socket.Write(std::string("hello")), 5);
    EXPECT_EQ(pending(pair.peer.get()), "hello");  // no terminating NUL
    sendBytes(pair.peer.get(), "abc");
    char buffer[8];
    // Unlike ReadWait, a plain Read returns what is there, 3 bytes, without waiting to fill all 8.
    EXPECT_EQ(socket.Read(buffer, sizeof buffer), 3);
}

TEST(CSocket, MessageLengthIsFourBytesBigEndian) {
    Pair pair = makePair();
    CSocket socket(pair.ours.release());
    EXPECT_EQ(socket.writeMsgLen(331), 4);
    // 331 is 1 * 256 + 75, hence 01 4B. The explicit length 4 is needed because the literal begins
    // with NUL.
    EXPECT_EQ(pending(pair.peer.get()), std::string("\x00\x00\x01\x4B", 4));
    EXPECT_EQ(socket.writeMsgLen(0x01020304), 4);
    EXPECT_EQ(pending(pair.peer.get()), std::string("\x01\x02\x03\x04", 4));
}

TEST(CSocket, ShutdownEndsSendingOnlyAndCloseHappensOnce) {
    Pair pair = makePair();
    // The number is kept because getSocket() gives -1 after Close, and the checks below need the
    // old one.
    int fd = pair.ours.release();
    {
        CSocket socket(fd);
        socket.Shutdown();
        char byte;
        EXPECT_EQ(recv(pair.peer.get(), &byte, 1, 0), 0);  // end of stream for the peer
        sendBytes(pair.peer.get(), "k");
        EXPECT_EQ(socket.ReadWait(&byte, 1), 1);  // reading still works
        EXPECT_EQ(byte, 'k');

        EXPECT_EQ(socket.Close(), 0);
        EXPECT_EQ(socket.getSocket(), -1);
        EXPECT_FALSE(isOpen(fd));
        socket.Shutdown();
        EXPECT_EQ(socket.Close(), 0);
        // A descriptor that reuses the number must survive the wrapper's destruction.
        ASSERT_EQ(dup2(pair.peer.get(), fd), fd);
    }
    EXPECT_TRUE(isOpen(fd));
    // The duplicate made by dup2 belongs to no wrapper, so it is closed by hand.
    close(fd);
}

TEST(CSocket, DestructorClosesTheDescriptor) {
    Pair pair = makePair();
    int fd = pair.ours.release();
    { CSocket socket(fd); }
    EXPECT_FALSE(isOpen(fd));
}

TEST(CSocket, MakeSecureWithoutContextStaysPlain) {
    Pair pair = makePair();
    CSocket socket(pair.ours.release());
    EXPECT_NO_THROW(socket.makeSecure(nullptr));
    EXPECT_EQ(socket.Write(std::string("plain")), 5);
    EXPECT_EQ(pending(pair.peer.get()), "plain");
}

TEST(CSocketException, CopiesItsText) {
    std::string text = "something broke";
    CSocketException original(text.c_str());
    // Changing the source string after construction would show through what() if the exception had
    // kept a pointer to it.
    text = "overwritten";
    CSocketException copy(original);
    EXPECT_STREQ(original.what(), "something broke");
    EXPECT_STREQ(copy.what(), "something broke");
}

// A server context with a throw-away self-signed key and certificate.
SSL_CTX* makeServerContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, makes the certificate
    // self-signed.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to both objects, so the local ones can go. The caller
    // frees the context.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

TEST(CSocket, SecuredSocketWritesThroughTlsAndTearsItDown) {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> serverCtx(makeServerContext());
    // An OpenSSL client context does not verify the server by default, so the self-signed
    // certificate is accepted.
    std::unique_ptr<SSL_CTX, SslCtxDeleter> clientCtx(SSL_CTX_new(TLS_client_method()));
    Pair pair = makePair();
    CSocket socket(pair.ours.release());

    std::unique_ptr<SSL, SslDeleter> client(SSL_new(clientCtx.get()));
    // SSL_set_fd leaves ownership with the pair; freeing the SSL object does not close the
    // descriptor.
    SSL_set_fd(client.get(), pair.peer.get());
    std::string fromServer, again;
    std::thread peer([&] {
        if (SSL_connect(client.get()) != 1) return;
        char buffer[64];
        // SSL_read returns data from at most one record, so the two writes are collected by two
        // reads.
        int got = SSL_read(client.get(), buffer, sizeof buffer);
        if (got > 0) fromServer.assign(buffer, static_cast<size_t>(got));
        got = SSL_read(client.get(), buffer, sizeof buffer);
        if (got > 0) again.assign(buffer, static_cast<size_t>(got));
        // Answer the close notification, as a client must before the engine takes over.
        SSL_read(client.get(), buffer, sizeof buffer);
        SSL_shutdown(client.get());
    });

    ASSERT_NO_THROW(socket.makeSecure(serverCtx.get()));
    EXPECT_EQ(socket.Write(std::string("secret")), 6);
    EXPECT_EQ(socket.Write(std::string("again")), 5);
    // Must come before the join: the peer's third read waits for the close notification sent here.
    socket.tearDownSSL();
    peer.join();
    EXPECT_EQ(fromServer, "secret");
    EXPECT_EQ(again, "again");
    EXPECT_NE(socket.getSocket(), -1);  // the descriptor outlives the TLS conversation
}

TEST(CSocket, FailedHandshakeThrowsTheReason) {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> serverCtx(makeServerContext());
    Pair pair = makePair();
    CSocket socket(pair.ours.release());
    sendBytes(pair.peer.get(), "GET / HTTP/1.0\r\n\r\n");
    pair.peer.reset();
    // The OpenSSL error queue belongs to the thread, and an entry left by earlier work could be
    // taken for this handshake's reason.
    ERR_clear_error();
    try {
        socket.makeSecure(serverCtx.get());
        FAIL() << "a plain request cannot complete a handshake";
    } catch (const CSocketException& e) {
        EXPECT_STRNE(e.what(), "");
        EXPECT_STRNE(e.what(), "No SSL error reported");
    }
}

}  // namespace
