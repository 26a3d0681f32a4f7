// The TCP options an accepted connection gets, and a close that resets it, login client or log client alike.
#pragma once

#include "config/settings.h"

// TCP_NODELAY with `noDelay`; SO_KEEPALIVE and the keep-alive timing with `keepAlive`.
void configureClientSocket(const ClientSocketOptions& options, int clientSocket);

// Makes the close of `clientSocket` a reset rather than an orderly end, so that
// the peer learns that what it sent was not all taken. Should the system refuse
// the option, the close ends the connection in order.
void resetOnClose(int clientSocket);
