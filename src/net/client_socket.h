// The TCP options an accepted connection gets, login client or log client alike.
#pragma once

#include "config/settings.h"

// TCP_NODELAY with `noDelay`; SO_KEEPALIVE and the keep-alive timing with `keepAlive`.
void configureClientSocket(const ClientSocketOptions& options, int clientSocket);
