// The default TLS certificate pair of an installation.
//
// Services that name no certificate of their own use a self-signed pair that is
// generated on each host when the first service is installed; no key ever ships
// with the program.
#pragma once

#include <string>

// Where the pair lives (the directory is a build option, UKESUD_CERT_DIR).
std::string defaultCertificateFile();
std::string defaultPrivateKeyFile();

// Generates the pair when it is missing (either file absent), leaving an existing
// pair untouched. The key is written readable by its owner (the caller) only.
// Returns false and fills `error` when the pair could not be made.
bool ensureDefaultCertificatePair(std::string& error);

// The same for a pair in `directory` (created with mode 0755 if absent).
bool ensureCertificatePair(const std::string& directory, std::string& error);

// Reads a whole PEM file into `text`; false with `error` set (strerror text) otherwise.
bool readPemFile(const std::string& path, std::string& text, std::string& error);
