// The TCP options an accepted connection gets, login client or log client alike.
#pragma once

#include "config/config.h"

struct ClientSocketOptions {
    bool noDelay = false;
    bool keepAlive = false;
    // The keep-alive timing where its properties are empty.
    int keepIdle = 300;
    int keepInterval = 60;
    int keepCount = 8;
};

// "TCPNoDelay" and "TCPEnableKeepAlive" when they are "true" (in any letter
// case), the keep-alive timing from "TCPKeepIdle", "TCPKeepInterval" and
// "TCPKeepCount" (300, 60 and 8 when empty).
ClientSocketOptions clientSocketOptionsFrom(const CKesuDConfig& config);

void configureClientSocket(const ClientSocketOptions& options, int clientSocket);
void configureClientSocket(const CKesuDConfig& config, int clientSocket);
