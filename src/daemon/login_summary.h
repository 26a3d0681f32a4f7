// The one line the system log gets for each login, for administrators who read
// authpriv or the journal rather than each service's log.
#pragma once

#include <memory_resource>
#include <optional>
#include <string_view>

#include "auth/authenticate.h"
#include "net/peer_address.h"

// Its texts are the login's own, which outlive the summary.
struct LoginSummary {
    std::string_view service;
    std::optional<Endpoint> client;  // none for a peer the network would not name
    std::string_view user;           // as the client sent it
    AuthSettings::Method method = AuthSettings::Method::OsUser;
    bool tls = false;
    bool accepted = false;
    std::string_view refusal;  // why a refused login was refused
};

// "service sales: login accepted for kesu from 192.0.2.7 port 40312 (Kesu-User, TLS)", or
// "service sales: login refused for bob from 192.0.2.7 port 40312 (OS-User, plain): REASON".
std::pmr::string loginSummaryText(const LoginSummary& summary);

// Sends the summary to the system log, when it is open.
void reportLogin(const LoginSummary& summary);
