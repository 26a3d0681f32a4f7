// Generating and reading the default certificate pair.
#include "net/default_cert.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/openssl.h"
#include "util/safe_file.h"
#include "util/unique_fd.h"
#include "util/wipe.h"

#ifndef UKESUD_CERT_DIR
#define UKESUD_CERT_DIR "/etc/ukesud"
#endif

namespace {

constexpr const char* kCertName = "/server-cert.pem";
constexpr const char* kKeyName = "/server-key.pem";
constexpr long kValidDays = 3650;
constexpr unsigned kRsaBits = 2048;
constexpr size_t kMaxPemSize = 1 << 20;

[[noreturn]] void failWithOpenssl(const char* what) {
    std::string text = what;
    if (ERR_peek_error() != 0) text += ": " + opensslErrorText();
    ERR_clear_error();
    throw CertificateError(text);
}

// The host name when it is usable as a DNS name in the certificate.
std::string dnsHostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    std::string name = buf;
    if (name.empty() || name == "localhost" || name.front() == '-' || name.front() == '.') return {};
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '.')) return {};
    return name;
}

bool addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string pemText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Builds a fresh RSA key and a self-signed certificate for it, into `keyPem` and
// `certPem`. RSA rather than ECDSA because every client of a service can use it,
// including those limited to RSA suites.
void generatePair(std::string& keyPem, std::string& certPem) {
    PkeyPtr key(EVP_RSA_gen(kRsaBits));
    if (!key) failWithOpenssl("Can't generate the private key");

    X509Ptr cert(X509_new());
    BignumPtr serial(BN_new());
    if (!cert || !serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr))
        failWithOpenssl("Can't prepare the certificate");

    std::string host = dnsHostName();
    std::string commonName = host.empty() ? "localhost" : host;
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ukesud"),
                                   -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
        failWithOpenssl("Can't name the certificate");

    std::string altNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    if (!host.empty()) altNames = "DNS:" + host + "," + altNames;
    // A server's own certificate, never an authority: clients that trust it for this host must not
    // thereby trust anything its key could sign. OpenSSL accepts such a self-signed leaf as its own anchor.
    if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(cert.get(), NID_authority_key_identifier, "keyid:always") ||
        !addExtension(cert.get(), NID_subject_alt_name, altNames))
        failWithOpenssl("Can't add the certificate extensions");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) failWithOpenssl("Can't sign the certificate");

    BioPtr keyBio(BIO_new(BIO_s_secmem()));
    BioPtr certBio(BIO_new(BIO_s_mem()));
    if (!keyBio || !certBio ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certBio.get(), cert.get()) != 1)
        failWithOpenssl("Can't encode the certificate pair");
    keyPem = pemText(keyBio.get());
    certPem = pemText(certBio.get());
}

void makeDirectories(const std::string& directory) {
    for (size_t pos = 1; pos <= directory.size(); ++pos) {
        if (pos != directory.size() && directory[pos] != '/') continue;
        std::string part = directory.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            throw CertificateError("Can't create the directory " + part + ": " + std::strerror(errno), errno);
    }
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw CertificateError(directory + " is not a directory");
}

// Writes `data` to `path` through a fresh file in the same directory that is
// renamed over it, so a reader never sees a half-written file.
void replaceFile(const std::string& path, std::string_view data, mode_t mode) {
    std::string temp = path + ".XXXXXX";
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));  // created with mode 0600
    if (!fd) throw CertificateError("Can't create " + temp + ": " + std::strerror(errno), errno);
    bool ok = fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), data) && fsync(fd.get()) == 0;
    int err = errno;
    fd.reset();
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        (void)unlink(temp.c_str());  // what is reported is the write's failure, not the clean-up's
        throw CertificateError("Can't write " + path + ": " + std::strerror(err), err);
    }
}

}  // namespace

std::string defaultCertificateFile() { return std::string(UKESUD_CERT_DIR) + kCertName; }
std::string defaultPrivateKeyFile() { return std::string(UKESUD_CERT_DIR) + kKeyName; }

void ensureDefaultCertificatePair() { ensureCertificatePair(UKESUD_CERT_DIR); }

void ensureCertificatePair(const std::string& directory) {
    std::string certFile = directory + kCertName;
    std::string keyFile = directory + kKeyName;
    if (access(certFile.c_str(), F_OK) == 0 && access(keyFile.c_str(), F_OK) == 0) return;
    makeDirectories(directory);

    // A lone half of a pair is useless, so both are made afresh.
    std::string keyPem, certPem;
    Wiper wipeKey(keyPem);
    generatePair(keyPem, certPem);
    replaceFile(keyFile, keyPem, 0600);
    replaceFile(certFile, certPem, 0644);
}

std::string readPemFile(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw CertificateError(std::strerror(errno), errno);
    // Room for the whole file up front: a growing string would leave copies of a
    // key behind in freed memory.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw CertificateError("not a regular file");
    if (static_cast<size_t>(st.st_size) > kMaxPemSize) throw CertificateError("file too large");
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size) + 1);
    char buf[4096];
    Wiper wipeBuffer(buf, sizeof buf);
    // A failure leaves nothing of the file behind; the whole text moves out to the caller.
    Wiper wipeText(text);
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CertificateError(std::strerror(errno), errno);
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxPemSize) throw CertificateError("file too large");
        text.append(buf, static_cast<size_t>(n));
    }
    return std::string(std::move(text));
}
