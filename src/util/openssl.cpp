#include "util/openssl.h"

#include <openssl/err.h>

#include <cstring>

std::string opensslErrorText() {
    // Reason texts are registered here at the latest.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const unsigned long code = ERR_get_error();
    if (code == 0) return "No SSL error reported";
    // OpenSSL keeps no text for errors of the C library; its own listing shows strerror's.
    if (ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    return "SSL error code: " + std::to_string(code);
}
