#include "daemon/login_summary.h"

#include "net/peer_address.h"
#include "util/service_log.h"
#include "util/system_log.h"

std::string loginSummaryText(const LoginSummary& summary) {
    // What the client sent cannot start a line of its own or drive a terminal.
    std::string text = "service " + summary.service + ": login " + (summary.accepted ? "accepted" : "refused") +
                       " for " + oneLine(summary.user) + " from " + peerText(summary.client) + " (" +
                       methodName(summary.method) + ", " + (summary.tls ? "TLS" : "plain") + ")";
    if (!summary.accepted) text += ": " + oneLine(summary.refusal);
    return text;
}

void reportLogin(const LoginSummary& summary) {
    if (!systemlog::isOpen()) return;
    systemlog::authEvent(summary.accepted ? systemlog::Severity::Info : systemlog::Severity::Notice,
                         loginSummaryText(summary));
}
