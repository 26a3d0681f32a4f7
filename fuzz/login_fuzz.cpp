// The opening bytes and the login block as a client sends them, through the
// whole exchange of one connection: negotiation, authentication and its reply,
// and for an accepted login the launch plan, where the harness stops instead of
// starting anything. The first input byte picks the service's settings; the rest
// is what the client sends before closing its side.
#include <crypt.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "ukesu/engine_interface.h"
#include "auth/password_hash.h"
#include "daemon/connection.h"
#include "fuzz_util.h"
#include "util/unique_fd.h"

namespace {

// Well under a socket buffer, so the client's bytes are all queued before the service reads.
constexpr size_t kMaxClientBytes = 60000;

// The value of the environment entry `name` in a plan, or nothing.
const std::string* environmentValue(const LaunchPlan& plan, const std::string& name, std::string& value) {
    for (const auto& entry : plan.environment) {
        if (entry.compare(0, name.size() + 1, name + "=") != 0) continue;
        value = std::string(entry.c_str() + name.size() + 1);  // up to the launch marker's room
        return &value;
    }
    return nullptr;
}

struct Fixture {
    CKesuDConfig config;
    const CKesuDConfig pristine;
    AuthSettings auth;
    LoginCounter logins;
    ServiceLog log;
    SslCtxPtr context{SSL_CTX_new(TLS_server_method())};
    SSL_CTX* tls = nullptr;
    std::string passwordFile;
    std::string logPath;
    const std::string name = "fuzzsvc";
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
        if (!log.open(logPath)) fuzzutil::fail("cannot open " + logPath);
    }

    void configure(uint8_t selector) {
        config = pristine;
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
        auth = authSettingsFrom(config);
        // A context without a certificate: every handshake fails, as with a client sending garbage.
        tls = ((selector >> 2) & 3) != 0 ? context.get() : nullptr;
    }

    // What an accepted login must look like: a user the method vouches for, a
    // plan the engine can be started with, and nothing secret in its log lines.
    void checkAccepted(const LaunchPlan& plan, uint8_t selector) const {
        if (plan.argv.size() != plan.arguments.size() + 1 || plan.argv.back() != nullptr ||
            plan.envp.size() != plan.environment.size() + 1 || plan.envp.back() != nullptr)
            fuzzutil::fail("the plan's lists are not what execve takes");
        if (plan.logText.find(kLaunchMarker) != std::string::npos) fuzzutil::fail("the log shows the launch marker");
        std::string user, password;
        if (!environmentValue(plan, "$SYSUID", user) || !environmentValue(plan, "$SYSUIDP", password))
            fuzzutil::fail("the plan hands on no user or password");
        switch (selector & 3) {
            case 0:
                if (password.compare(0, kLaunchMarker.size(), kLaunchMarker) == 0)
                    fuzzutil::fail("a typed password posed as the launch marker");
                break;
            case 1:
                if (user != "alice" && user != "bob") fuzzutil::fail("accepted a user the password file lacks: " + user);
                if (password != std::string(kLaunchMarker)) fuzzutil::fail("a typed password was handed on");
                break;
            default:
                fuzzutil::fail("accepted a login without a password file");
        }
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

    const LoginService service{f.name, f.config, f.auth, f.tls, f.log, f.logins};
    {
        CSocket socket(fds[0]);
        const int status = serveLogin(service, socket, [&](LaunchPlan& plan, CSocket& connection) {
            f.checkAccepted(plan, data[0]);
            connection.Close();
            return true;
        });
        if (status != 0) fuzzutil::fail("a login over a socket pair was abandoned");
    }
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
    if (++f.runs % 1024 == 0 && ftruncate(f.log.fd(), 0) != 0) fuzzutil::fail("truncating the log");
    return 0;
}
