// The login service's listener: it accepts connections, holds each without a
// process until it speaks, asks admission about it (daemon/pending_logins.h)
// and gives it a connection process of its own (daemon/connection.h); it
// reloads the configuration on SIGHUP. It never reads or writes a client's bytes.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticate.h"
#include "config/settings.h"
#include "daemon/pending_logins.h"
#include "daemon/service_totals.h"
#include "engine/launch_settings.h"
#include "util/openssl.h"
#include "util/unique_fd.h"

class CKesuD;

class LoginListener {
public:
    // `socket` listens on the service's port; `tls` is the service's context,
    // null when TLS is disabled.
    LoginListener(CKesuD& service, UniqueFd socket, SslCtxPtr tls);
    ~LoginListener();
    LoginListener(const LoginListener&) = delete;
    LoginListener& operator=(const LoginListener&) = delete;

    // Serves until a stop request; throws Error when waiting fails.
    void serve();

private:
    // Before the first wait: the first status file, the shared totals, the
    // login settings, the open-file limit and admission.
    void prepareServing();
    // The requests of the service's signals but the stop; true when one was answered.
    bool answerRequests();
    // What every login takes from the configuration, read once: at the start of serving and at each reload.
    void readLoginSettings();
    // Takes the connections pending on the listener, up to a bound, and holds
    // each that admission lets through until it speaks.
    void acceptBatch();
    // Gives every held connection that has spoken, and that admission still lets through, a process of its own.
    void startProcesses(const sigset_t& servingMask);
    // SIGHUP: the configuration, environment, TLS context and (for a new port)
    // listener made afresh, or, when any of them fails, a log line and
    // everything left as it was; the outcome is recorded for -reload.
    void reload();
    // The reload itself: true when the new configuration is in force; `lines` gets what it logged.
    bool reloadFrom(std::vector<std::string>& lines);
    struct Fresh;
    using Note = std::function<void(const std::string& line)>;
    // Makes what the reload puts in force; why it cannot, when it cannot.
    std::optional<std::string> prepare(Fresh& fresh, const Note& note);
    // Puts it in force in place of what was.
    void adopt(Fresh& fresh, const Note& note);

    CKesuD& m_service;
    UniqueFd m_socket;
    SslCtxPtr m_tls;
    AuthSettings m_authSettings;                // made before the first connection process
    LaunchSettings m_launchSettings;            // likewise, with the fixed identities resolved
    NegotiationSettings m_negotiationSettings;  // likewise
    LoginCounter m_logins;
    std::unique_ptr<PendingLogins> m_pending;  // made when serving begins
    // The open-file limit the service started with: the listener raises its own to hold a
    // line to every connection process, and gives each process this one back.
    std::optional<rlimit> m_startFileLimit;
    std::time_t m_accountsCheckedAt = 0;  // when the listener last looked at the account files
};
