// A throw-away set of certificates for TLS tests, made with the openssl command in a
// directory the test owns (never committed, never reused between runs).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <fstream>

extern char** environ;

namespace testpki {

inline void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (auto& a : all) line += a + " ";
        throw std::runtime_error("failed: " + line);
    }
}

// Files of one set, all PEM, in `dir`:
//   ca / ca-key              "Test CA", trusted by the tests
//   other-ca / other-ca-key  "Other CA", trusted by nobody
//   server / server-key      signed by Test CA for localhost and 127.0.0.1
//   server-enc-key           server-key encrypted with kPassphrase
//   stray-key                a key that belongs to no certificate
//   client / client-key      "Test Client", signed by Test CA
//   rogue / rogue-key        "Rogue Client", signed by Other CA
struct Pki {
    static constexpr const char* kPassphrase = "correct horse 42";

    // Creates `directory` (mode 0700) when it does not exist.
    explicit Pki(std::string directory) : dir(std::move(directory)) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + dir);
        const std::string ext = path("leaf.ext");
        std::ofstream(ext) << "basicConstraints=CA:FALSE\n"
                              "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        makeCa("ca", "/CN=Test CA");
        makeCa("other-ca", "/CN=Other CA");
        makeLeaf("server", "/CN=localhost", "ca", ext);
        makeLeaf("client", "/CN=Test Client", "ca", ext);
        makeLeaf("rogue", "/CN=Rogue Client", "other-ca", ext);
        openssl({"pkey", "-in", path("server-key"), "-aes256", "-passout", std::string("pass:") + kPassphrase,
                 "-out", path("server-enc-key")});
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path("stray-key")});
    }

    std::string path(const std::string& name) const {
        return dir + "/" + name + (name.find('.') == std::string::npos ? ".pem" : "");
    }

    std::string dir;

private:
    void makeCa(const std::string& name, const std::string& subject) {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                 "-subj", subject, "-keyout", path(name + "-key"), "-out", path(name)});
    }
    void makeLeaf(const std::string& name, const std::string& subject, const std::string& ca, const std::string& ext) {
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", subject,
                 "-keyout", path(name + "-key"), "-out", path(name + ".csr")});
        openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca), "-CAkey", path(ca + "-key"),
                 "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", path(name)});
    }
};

}  // namespace testpki
