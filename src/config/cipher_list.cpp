// Whether OpenSSL takes a cipher list, asked of the library itself so that the
// check and the service's context can never read one differently.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "config/typed_values.h"
#include "util/openssl.h"

bool isCipherList(std::string_view text) {
    // OpenSSL reads up to a NUL; a list with one inside is not the list it would read.
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    const std::string list(text);
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return false;
    // It fails when nothing for TLS 1.2 or earlier is left, the TLS 1.3 suites aside.
    const bool taken = SSL_CTX_set_cipher_list(ctx.get(), list.c_str()) == 1;
    ERR_clear_error();
    return taken;
}
