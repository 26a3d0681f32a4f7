// The floor for plain logins: the least a server can do for one login. It accepts,
// forks, reads the 331-byte login block, optionally checks the password against one
// crypt hash, answers 00 01 and replaces the child with the engine.
//
//   bench-floor-login PORT ENGINE [HASH]
//
// Built with FLOOR_IMAGE (bench-floor-login-image), it does the same from a process
// image as large as the service's listener: linked with the TLS library, which it
// initialises, holding a server context with a certificate and key it never uses.
// What it costs more than the floor is what the size of that image costs a login.
//
//   bench-floor-login-image PORT ENGINE CERT KEY
//
// Built with FLOOR_PAM (bench-floor-login-pam), the child checks the login with a PAM
// service instead (pam_authenticate, pam_acct_mgmt, pam_setcred, pam_open_session),
// forks the engine, waits for it and closes the session: the least a login through
// PAM can do, whatever the stack's modules cost.
//
//   bench-floor-login-pam PORT ENGINE SERVICE
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef FLOOR_PAM
#include <security/pam_appl.h>
#include <sys/wait.h>

#include "pam_answer.h"

// Checks the login and opens its session; the engine's process is forked and waited
// for here, then the session closed. Returns only in the engine's process.
static void pamLogin(const char* service, const std::string& user, const std::string& typed, int fd) {
    pamPassword = typed.c_str();
    const pam_conv conversation{answerPassword, nullptr};
    pam_handle_t* handle = nullptr;
    if (pam_start(service, user.c_str(), &conversation, &handle) != PAM_SUCCESS) _exit(1);
    pam_set_item(handle, PAM_RHOST, "127.0.0.1");
    pam_set_item(handle, PAM_TTY, "floor");
    if (pam_authenticate(handle, 0) != PAM_SUCCESS || pam_acct_mgmt(handle, 0) != PAM_SUCCESS ||
        pam_setcred(handle, PAM_ESTABLISH_CRED) != PAM_SUCCESS || pam_open_session(handle, 0) != PAM_SUCCESS)
        _exit(1);
    if (write(fd, "\0\1", 2) != 2) _exit(1);
    const pid_t engine = fork();
    if (engine == 0) return;
    close(fd);
    while (engine > 0 && waitpid(engine, nullptr, 0) < 0 && errno == EINTR) {
    }
    pam_close_session(handle, 0);
    pam_setcred(handle, PAM_DELETE_CRED);
    pam_end(handle, PAM_SUCCESS);
    _exit(0);
}
#endif

#ifdef FLOOR_IMAGE
#include <openssl/ssl.h>

// Initialises the TLS library and loads the pair into a context that is kept for
// the process's life, as the service's listener keeps its own.
static bool holdTlsContext(const char* cert, const char* key) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    static SSL_CTX* const context = SSL_CTX_new(TLS_server_method());
    return context != nullptr && SSL_CTX_use_certificate_file(context, cert, SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) == 1;
}
#endif

static bool readExact(int fd, char* data, size_t len) {
    while (len > 0) {
        const ssize_t got = read(fd, data, len);
        if (got <= 0) return false;
        data += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

int main(int argc, char** argv) {
#ifdef FLOOR_IMAGE
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench-floor-login-image PORT ENGINE CERT KEY\n");
        return 2;
    }
    if (!holdTlsContext(argv[3], argv[4])) {
        std::fprintf(stderr, "bench-floor-login-image: cannot load the pair\n");
        return 1;
    }
    const char* hash = nullptr;
#elif defined(FLOOR_PAM)
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench-floor-login-pam PORT ENGINE SERVICE\n");
        return 2;
    }
    const char* hash = nullptr;
#else
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-floor-login PORT ENGINE [HASH]\n");
        return 2;
    }
    const char* hash = argc > 3 ? argv[3] : nullptr;
#endif
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 100) != 0) {
        std::perror("bench-floor-login: bind");
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        // As the service does by default: small answers go out at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fork() == 0) {
            char block[331] = {};
            if (!readExact(fd, block, sizeof block)) _exit(1);
            if (hash != nullptr) {
                const std::string password(block + 21, strnlen(block + 21, 21));
                crypt_data data{};
                const char* result = crypt_r(password.c_str(), hash, &data);
                if (result == nullptr || std::strcmp(result, hash) != 0) _exit(1);
            }
#ifdef FLOOR_PAM
            // The 00 01 is sent there, once the session is open.
            pamLogin(argv[3], std::string(block, strnlen(block, 21)), std::string(block + 21, strnlen(block + 21, 21)),
                     fd);
#else
            if (write(fd, "\0\1", 2) != 2) _exit(1);
#endif
            const std::string arg = "-f=" + std::to_string(fd);
            execl(argv[2], argv[2], arg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fd);
    }
}
