#include "daemon/login_summary.h"

#include "net/peer_address.h"
#include "util/login_path.h"
#include "util/service_log.h"
#include "util/system_log.h"
#include "util/text.h"

LOGIN_PATH std::pmr::string loginSummaryText(const LoginSummary& summary) {
    std::pmr::string text;
    text.reserve(96 + summary.service.size() + summary.user.size() + summary.refusal.size());
    text.append("service ").append(summary.service).append(": login ");
    text.append(summary.accepted ? "accepted" : "refused").append(" for ");
    // What the client sent cannot start a line of its own or drive a terminal.
    appendOneLine(text, summary.user);
    char from[kPeerTextSize];
    text.append(" from ").append(peerText(summary.client, from));
    text.append(" (").append(methodName(summary.method)).append(summary.tls ? ", TLS)" : ", plain)");
    if (!summary.accepted) {
        text.append(": ");
        appendOneLine(text, summary.refusal);
    }
    return text;
}

LOGIN_PATH void reportLogin(const LoginSummary& summary) {
    if (!systemlog::isOpen()) return;
    systemlog::authEvent(summary.accepted ? systemlog::Severity::Info : systemlog::Severity::Notice,
                         loginSummaryText(summary));
}
