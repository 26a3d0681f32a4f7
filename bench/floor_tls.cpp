// The floor for TLS logins: accept, fork, answer the SSL request 04 'S', a bare
// OpenSSL server handshake, the login block and 00 01 inside TLS, the close
// notifications both ways, then the engine on the plain descriptor.
//
//   bench-floor-tls PORT ENGINE CERT KEY
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench-floor-tls PORT ENGINE CERT KEY\n");
        return 2;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, argv[3]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[4], SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "bench-floor-tls: cannot load %s and %s\n", argv[3], argv[4]);
        return 1;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 100) != 0) {
        std::perror("bench-floor-tls: bind");
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        // As the service does by default: small records go out at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fork() == 0) {
            char request[2];
            if (read(fd, request, 2) != 2 || request[0] != 4 || write(fd, "\4S", 2) != 2) _exit(1);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            char block[331];
            int have = 0;
            if (SSL_accept(ssl) != 1) _exit(1);
            while (have < 331) {
                const int got = SSL_read(ssl, block + have, 331 - have);
                if (got <= 0) _exit(1);
                have += got;
            }
            if (SSL_write(ssl, "\0\1", 2) != 2) _exit(1);
            // Our close notification, then the client's, so no TLS byte is left for the engine.
            if (SSL_shutdown(ssl) == 0 && SSL_shutdown(ssl) != 1) _exit(1);
            const std::string arg = "-f=" + std::to_string(fd);
            execl(argv[2], argv[2], arg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fd);
    }
}
