// Authentication through the host's PAM stack, and the session PAM opens for an
// accepted login. Only a connection's process runs PAM: its modules may block on
// a directory or sleep after a failure, which must hold up no other login.
#pragma once

#include <security/pam_appl.h>

#include <string>
#include <utility>
#include <vector>

#include "auth/authenticate.h"
#include "auth/pam_conversation.h"
#include "auth/pam_library.h"

// The name PAM_TTY gives every login, for rules that tell this service's logins from others.
inline constexpr const char* kPamTty = "ukesud";

// Variables the PAM session gives the engine, in order.
using PamEnvironment = std::vector<std::pair<std::string, std::string>>;

// "NAME=value" entries as pam_getenvlist returns them: the name runs to the
// first "="; an entry without one, or with an empty name, is dropped.
PamEnvironment pamEnvironmentEntries(const char* const* list);

// The client's text for a refusal by `pam_authenticate` (Authenticate) or by
// `pam_acct_mgmt` (Account) with `status`.
enum class PamStep { Authenticate, Account };
std::string pamRefusalText(PamStep step, int status);

class PamTransaction {
public:
    // Starts a transaction of `service` for `user`. The password is not copied and
    // must stay valid until forgetPassword(). `clientHost` becomes PAM_RHOST,
    // unless it is empty or "local" (a connection with no network address).
    PamTransaction(const PamLibrary& pam, std::string service, std::string user, const char* password,
                   size_t passwordLength, const std::string& clientHost);
    ~PamTransaction();
    PamTransaction(const PamTransaction&) = delete;
    PamTransaction& operator=(const PamTransaction&) = delete;

    // pam_authenticate, then pam_acct_mgmt. An accepted verdict names the account
    // PAM authenticated when the name service has it.
    AuthVerdict check();

    // After the engine's groups are set: the credentials (pam_setcred), then the
    // session (pam_open_session), and the variables it gives the engine.
    struct Session {
        bool opened = false;
        std::vector<std::string> logLines;
        PamEnvironment environment;
    };
    Session openSession();
    // Ends the session and deletes the credentials, what of them was made; the service log's lines.
    std::vector<std::string> closeSession();

    // The password answers no further prompt, and PAM's own copy of it is wiped.
    void forgetPassword();

private:
    // The service-log line of a failed call, with what the modules said.
    std::string failureLine(const char* what, const char* call, int status,
                            const std::vector<std::string>& notes) const;

    const PamLibrary& m_pam;
    std::string m_service;
    std::string m_user;
    PamConversation m_conversation;
    pam_conv m_conv{};
    pam_handle_t* m_handle = nullptr;
    int m_status = PAM_SUCCESS;  // the last call's, for pam_end
    std::string m_startProblem;
    bool m_credentials = false;
    bool m_sessionOpen = false;
};
