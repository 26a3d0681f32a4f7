// The process that serves one connection of a login service, from the
// negotiation to the engine start or the status page.
#pragma once

#include <openssl/ssl.h>

#include <csignal>
#include <functional>
#include <string>

#include "auth/authenticate.h"
#include "config/config.h"
#include "daemon/service_totals.h"
#include "engine/launch_plan.h"
#include "net/csocket.h"
#include "util/service_log.h"

// What serving a connection takes from the service.
struct LoginService {
    const std::string& serviceName;
    const CKesuDConfig& config;
    const AuthSettings& auth;
    SSL_CTX* tls;  // null when TLS is disabled
    ServiceLog& log;
    LoginCounter& logins;
};

// Starts the engine for an accepted login (startEngine, unless a caller wants otherwise).
using EngineStarter = std::function<void(LaunchPlan& plan, CSocket& socket)>;

// The whole exchange on one connection: the negotiation, the status page or
// the verdict of authentication, and for an accepted login the launch plan
// handed to `start`. Returns the exit status of the connection's process.
int serveLogin(const LoginService& service, CSocket& socket, const EngineStarter& start);

// Writes the verdict's log lines, counts it (before the client can hold it and
// ask the status page), and sends the reply; a refusal closes the connection.
void deliverVerdict(ServiceLog& log, LoginCounter& logins, CSocket& socket, const AuthVerdict& verdict);

// The connection's process, forked by the listener just after the connection
// was accepted: arms the handshake alarm, serves the login with the signal mask
// `servingMask`, and ends the process without its exit handlers.
[[noreturn]] void serveConnection(const LoginService& service, int clientSocket, const sigset_t& servingMask);
