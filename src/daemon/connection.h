// The process that serves one connection of a login service, from the
// negotiation to the engine start or the status page.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>

#include "auth/authenticate.h"
#include "config/config.h"
#include "daemon/login_phase.h"
#include "daemon/service_totals.h"
#include "engine/launch_plan.h"
#include "engine/launch_settings.h"
#include "net/csocket.h"
#include "net/negotiate.h"
#include "util/inet_address.h"
#include "util/service_log.h"

class PendingLogins;

// What serving a connection takes from the service.
struct LoginService {
    const std::string& serviceName;
    const CKesuDConfig& config;
    const AuthSettings& auth;
    SSL_CTX* tls;  // null when TLS is disabled
    ServiceLog& log;
    LoginCounter& logins;
    // The balancers whose connections open with a PROXY header; none when null or empty.
    const AddressList* proxyFrom = nullptr;
    // The engine start's settings, read with the configuration; when null, read from it per login.
    LaunchSettings* launch = nullptr;
    // The login exchange's settings, likewise.
    const NegotiationSettings* negotiation = nullptr;
    // The line to the listener while the login lasts; none outside a listener.
    LoginPhaseReport* phase = nullptr;
    // The listener's admission figures as they were at the fork, for the status page; none outside a listener.
    const PendingLogins* admission = nullptr;
};

// Starts the engine for an accepted login (startEngine, unless a caller wants
// otherwise); false when the start failed.
using EngineStarter = std::function<bool(LaunchPlan& plan, CSocket& socket)>;

// The whole exchange on one connection: the negotiation, the status page or
// the verdict of authentication, and for an accepted login the launch plan
// handed to `start`. Returns the exit status of the connection's process.
// `client` is who the connection is from (identifyClient); without it, the socket's peer.
int serveLogin(const LoginService& service, CSocket& socket, const EngineStarter& start,
               const std::optional<Endpoint>& client = std::nullopt);

// Writes the verdict's log lines, counts it for a login over `transport` (before the client can hold it and
// ask the status page), and sends the reply; a refusal closes the connection.
void deliverVerdict(ServiceLog& log, LoginCounter& logins, CSocket& socket, const AuthVerdict& verdict,
                    Transport transport);

// The client of a connection from `peer`: the peer itself, or, when the peer is
// a trusted balancer, the client its PROXY header names (read here, before
// anything else, and logged) once the listener has let that client in; nothing
// when the connection must be dropped, after logging why (the listener logs
// its own refusals).
std::optional<Endpoint> identifyClient(const LoginService& service, CSocket& socket, const Endpoint& peer);

// Makes the arena of connection processes the default memory resource (still
// handing everything to the heap); the listener calls it before its first fork.
void prepareConnectionMemory();

// The connection's process, forked by the listener once the connection from
// `peer`, accepted at `acceptedAt`, has spoken: arms the handshake alarm for
// what is left of the handshake time, serves the login with the signal mask
// `servingMask`, and ends the process without its exit handlers.
[[noreturn]] void serveConnection(const LoginService& service, int clientSocket, const Endpoint& peer,
                                  const sigset_t& servingMask, std::chrono::steady_clock::time_point acceptedAt);
