// The TCP options an accepted connection gets, login client or log client alike.
#pragma once

#include "config/config.h"

// "TCPNoDelay" and "TCPEnableKeepAlive" when they are "true" (in any letter
// case), the keep-alive timing from "TCPKeepIdle", "TCPKeepInterval" and
// "TCPKeepCount" (300, 60 and 8 when empty).
void configureClientSocket(const CKesuDConfig& config, int clientSocket);
