// The opening bytes and the login block as a client sends them, through the
// whole negotiation of one connection. The first input byte picks the service's
// settings; the rest is what the client sends before closing its side.
#include <crypt.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "auth/password_hash.h"
#include "config/unique_fd.h"
#include "daemon/ukesud.h"
#include "fuzz_util.h"

namespace {

// Well under a socket buffer, so the client's bytes are all queued before the service reads.
constexpr size_t kMaxClientBytes = 60000;

struct Fixture {
    CKesuD service;
    CKesuDConfig pristine;
    std::string passwordFile;
    std::string logPath;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    unsigned runs = 0;

    Fixture() {
        const std::string& dir = fuzzutil::scratchDir();
        passwordFile = dir + "/users.htpasswd";
        crypt_data data{};
        const char* des = crypt_rn("letmein", "ab", &data, sizeof data);
        std::ofstream(passwordFile) << "# service users\n"
                                    << "alice:" << pwhash::apr1Crypt("secret", "saltsalt") << "\n"
                                    << "bob:" << (des ? des : "*") << "\n"
                                    << "carol\n"
                                    << "dave:plaintext\n";
        logPath = dir + "/service.log";
        if (!service.m_log.open(logPath)) fuzzutil::fail("cannot open " + logPath);
    }

    void configure(uint8_t selector) {
        service.m_configInfo = pristine;
        CKesuDConfig& config = service.m_configInfo;
        switch (selector & 3) {
            case 0: config["AuthenticationMethod"] = "Kesu-User"; break;
            case 1: config["AuthenticationMethod"] = "HT-User(" + passwordFile + ")"; break;
            case 2: config["AuthenticationMethod"] = "HT-User(" + fuzzutil::scratchDir() + "/missing)"; break;
            default: config["AuthenticationMethod"] = "HT-User"; break;
        }
        static const char* const modes[] = {"Disabled", "Required", "Optional", ""};
        config["SSLMode"] = modes[(selector >> 2) & 3];
        config["ServiceDisableLogins"] = selector & 0x10 ? "true" : "false";
        config["ServiceDisableFMS"] = selector & 0x20 ? "true" : "false";
        config["ServiceDisableODBC"] = selector & 0x40 ? "true" : "false";
        config["ServiceEnableHTTPdebug"] = selector & 0x80 ? "true" : "false";
        config["KesuExecutable"] = "/nonexistent/engine";
        config["KesuApplication"] = "app";
        config.m_environment["PATH"] = "/usr/bin";
        // A context without a certificate: every handshake fails, as with a client sending garbage.
        if (((selector >> 2) & 3) != 0 && SSL_CTX_up_ref(context) == 1)
            service.m_SSLDefaults.reset(context);
        else
            service.m_SSLDefaults.reset();
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;  // lives for the whole run
    return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > kMaxClientBytes) return -1;
    Fixture& f = fixture();
    f.configure(data[0]);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzzutil::fail("socketpair");
    UniqueFd client(fds[1]);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        const ssize_t sent = send(client.get(), bytes, left, MSG_NOSIGNAL);
        if (sent <= 0) fuzzutil::fail("client bytes do not fit the socket buffer");
        bytes += sent;
        left -= static_cast<size_t>(sent);
    }
    shutdown(client.get(), SHUT_WR);

    f.service.m_clientSocket = fds[0];
    f.service.negotiateLogin();
    if (f.service.m_clientSocket != -1) fuzzutil::fail("the negotiation left the connection behind");
    // The service's end is closed by now: a read on ours must reach its end.
    std::string reply;
    char sink[4096];
    ssize_t got;
    while ((got = recv(client.get(), sink, sizeof sink, MSG_DONTWAIT)) > 0) reply.append(sink, static_cast<size_t>(got));
    if (got < 0 && errno != ECONNRESET) fuzzutil::fail("the service kept the connection open");
    // Refusals name no file: the path is the service log's business (the status
    // page, a debugging aid, lists the whole configuration).
    if (reply.find("HTTP/1.0 200 OK") == std::string::npos && reply.find(fuzzutil::scratchDir()) != std::string::npos)
        fuzzutil::fail("a reply named the password file");

    // Keeps the service log from filling the disk over a long run.
    if (++f.runs % 1024 == 0 && ftruncate(f.service.m_log.fd(), 0) != 0) fuzzutil::fail("truncating the log");
    return 0;
}
