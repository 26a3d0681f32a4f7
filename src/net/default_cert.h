// The default TLS certificate pair of an installation.
//
// Services that name no certificate of their own use a self-signed pair that is
// generated on each host when the first service is installed; no key ever ships
// with the program.
#pragma once

#include <string>

#include "util/error.h"

// What went wrong making or reading a pair; code() is the system's error number when one caused it.
class CertificateError : public Error {
public:
    explicit CertificateError(const std::string& text, int code = 0) : Error(text), m_code(code) {}
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

// Where the pair lives (the directory is a build option, UKESUD_CERT_DIR).
std::string defaultCertificateFile();
std::string defaultPrivateKeyFile();

// Generates the pair when it is missing (either file absent), leaving an existing
// pair untouched. The key is written readable by its owner (the caller) only.
// Throws CertificateError when the pair could not be made.
void ensureDefaultCertificatePair();

// The same for a pair in `directory` (created with mode 0755 if absent).
void ensureCertificatePair(const std::string& directory);

// A whole PEM file; throws CertificateError with the system's text (or what is
// wrong with the file) otherwise. Nothing of a key read in part stays in memory.
std::string readPemFile(const std::string& path);
