// The service's TLS context, built once at start and inherited by every connection process.
#pragma once

#include "config/settings.h"
#include "util/error.h"
#include "util/openssl.h"

class TlsError : public Error {
public:
    using Error::Error;
};

// The context for the TLS settings: null when TLS is disabled; the configured certificate and key, or else the default pair, and
// with "TrustedCAFile" the client certificates it demands. Throws TlsError
// naming the file or step that failed.
SslCtxPtr createServerContext(const TlsSettings& settings);
