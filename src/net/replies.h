// The verdicts a login client receives: the status reply 00 01 for an accepted
// login; 00 00, then the length (4 bytes, big-endian, counting the NUL) and the
// text with its NUL for a refused one, after which the connection is closed.
#pragma once

#include <string>

#include "net/csocket.h"
#include "net/records.h"
#include "util/service_log.h"

void sendAcceptance(CSocket& socket);
void sendRefusal(CSocket& socket, const std::string& text);

// A refusal the service makes on its own (no TLS, a disabled kind of login),
// before any authentication: the text goes to the service log and to the client.
void refuseLogin(ServiceLog& log, CSocket& socket, const std::string& text);
