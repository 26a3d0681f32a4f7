// A login checked by the host's PAM stack: one transaction from the password
// check to the end of the engine's session.
#include "auth/pam_login.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "util/service_log.h"
#include "util/wipe.h"

namespace {

// The account PAM authenticated, through the name service (files, a directory).
std::optional<Account> accountNamed(const char* name) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry didn't fit. The buffer doubles, from 16384 in six steps to
        // 1048576 bytes; if that is still too small, the account counts as not found.
        if (error == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        // The entry's strings point into the local buffer, so the name is copied out before the
        // return.
        return Account{entry.pw_uid, entry.pw_gid, entry.pw_name != nullptr ? entry.pw_name : name};
    }
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text.append(text.empty() ? "" : " / ").append(line);
    return text;
}

}  // namespace

// Splits each entry at its first equals sign: "A=b=c" gives "A" and "b=c", "A=" gives an empty
// value, and entries with no sign or no name are skipped. The text is copied, so openSession() can
// wipe and free the list afterwards.
PamEnvironment pamEnvironmentEntries(const char* const* list) {
    PamEnvironment entries;
    if (list == nullptr) return entries;
    for (; *list != nullptr; ++list) {
        const std::string_view entry = *list;
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        entries.emplace_back(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    }
    return entries;
}

std::string pamRefusalText(PamStep step, int status) {
    // Whatever pam_authenticate says (no such user, a wrong password, a directory
    // that does not answer, a question refused) reads the same to the client.
    if (step == PamStep::Authenticate) return accountText::kNoMatch;
    // Reached only for the account step, after the password has been accepted, so the reply may
    // tell more. A password that must be changed refuses the login, as the table has no call for
    // changing one.
    switch (status) {
        case PAM_ACCT_EXPIRED: return accountText::kAccountExpired;
        case PAM_NEW_AUTHTOK_REQD: return accountText::kMustChange;
        case PAM_AUTHTOK_EXPIRED: return accountText::kAgedOut;
        default: return accountText::kPolicy;
    }
}

// Failures are not thrown but kept in m_startProblem, which check() turns into a refusal. PAM is
// given the address of m_conversation, so the object must not move while the transaction lives;
// authenticatePam() therefore creates it on the heap and passes on only the pointer.
PamTransaction::PamTransaction(const PamLibrary& pam, std::string service, std::string user, const char* password,
                               size_t passwordLength, const std::string& clientHost)
    : m_pam(pam), m_service(std::move(service)), m_user(std::move(user)), m_conversation(password, passwordLength) {
    m_conv.conv = &PamConversation::converse;
    m_conv.appdata_ptr = &m_conversation;
    m_status = m_pam.start(m_service.c_str(), m_user.c_str(), &m_conv, &m_handle);
    if (m_status != PAM_SUCCESS || m_handle == nullptr) {
        // The error text is fetched before pam_end, while the handle is still valid. Clearing the
        // handle then keeps the destructor from ending it twice.
        m_startProblem = "PAM service " + m_service + " could not start: " + m_pam.errorText(m_handle, m_status);
        if (m_handle != nullptr) m_pam.end(m_handle, m_status);
        m_handle = nullptr;
        return;
    }
    const auto set = [&](int item, const char* name, const char* value) {
        // The first refused item stops the later ones, so m_startProblem and m_status keep
        // describing that failure. The handle stays open for the destructor to end.
        if (m_startProblem.empty() && (m_status = m_pam.setItem(m_handle, item, value)) != PAM_SUCCESS)
            m_startProblem = "PAM service " + m_service + " refused " + name + ": " + m_pam.errorText(m_handle, m_status);
    };
    // Origin rules (pam_access) read the client's address, or the terminal's name without one.
    if (!clientHost.empty() && clientHost != "local") set(PAM_RHOST, "PAM_RHOST", clientHost.c_str());
    set(PAM_TTY, "PAM_TTY", kPamTty);
}

PamTransaction::~PamTransaction() {
    // pam_end passes the last stored status to the modules' cleanup functions. It closes no
    // session, so closeSession() has to be called before this.
    if (m_handle != nullptr) m_pam.end(m_handle, m_status);
}

// Gives, for example, "PAM service ukesud refused bob (pam_acct_mgmt): " and PAM's error text,
// then " - " and the notes joined by " / ". The user name comes from the client, hence oneLine().
std::string PamTransaction::failureLine(const char* what, const char* call, int status,
                                        const std::vector<std::string>& notes) const {
    std::string line = "PAM service " + m_service + " " + what + " " + oneLine(m_user) + " (" + call +
                       "): " + m_pam.errorText(m_handle, status);
    if (!notes.empty()) line += " - " + joined(notes);
    return line;
}

// Both steps must succeed: pam_authenticate only proves who the user is, while pam_acct_mgmt
// judges expiry and access rules. The notes are collected after each call, so that they can be
// told apart by step.
AuthVerdict PamTransaction::check() {
    if (m_handle == nullptr || !m_startProblem.empty()) return AuthVerdict::refuse(accountText::kNoMatch, m_startProblem);
    const auto refused = [&](std::vector<std::string> notes, const std::string& reply, const std::string& line) {
        AuthVerdict verdict = AuthVerdict::refuse(reply, line);
        // refuse() has already added its own line, so the notes go in front of it to keep the
        // refusal last.
        verdict.logLines.insert(verdict.logLines.begin(), notes.begin(), notes.end());
        return verdict;
    };

    // An account without a password must not be open to the network, whatever the stack's nullok says.
    m_status = m_pam.authenticate(m_handle, PAM_DISALLOW_NULL_AUTHTOK);
    std::vector<std::string> notes = m_conversation.takeNotes();
    if (m_status != PAM_SUCCESS)
        return refused(notes, pamRefusalText(PamStep::Authenticate, m_status),
                       failureLine("refused", "pam_authenticate", m_status, notes));

    m_status = m_pam.accountManagement(m_handle, PAM_DISALLOW_NULL_AUTHTOK);
    // Kept apart from the earlier notes because the failure line quotes this step's alone; the
    // verdict logs both.
    std::vector<std::string> accountNotes = m_conversation.takeNotes();
    notes.insert(notes.end(), accountNotes.begin(), accountNotes.end());
    if (m_status != PAM_SUCCESS)
        return refused(notes, pamRefusalText(PamStep::Account, m_status),
                       failureLine("refused", "pam_acct_mgmt", m_status, accountNotes));

    // A module may have put the user in other words (a directory's own spelling of the name).
    const void* item = nullptr;
    const char* user = m_user.c_str();
    if (m_pam.getItem(m_handle, PAM_USER, &item) == PAM_SUCCESS && item != nullptr)
        user = static_cast<const char*>(item);
    // An unknown account doesn't refuse the login: the verdict is accepted with an empty account,
    // and the log line says so.
    std::optional<Account> account = accountNamed(user);
    AuthVerdict verdict = AuthVerdict::accept(account);
    verdict.logLines = std::move(notes);
    std::string line = "PAM service " + m_service + " accepted " + oneLine(m_user);
    // Compares the text, not the pointers, because m_user is a std::string.
    if (user != m_user) line += " as " + oneLine(user);
    if (!account) line += ", who has no account in the name service";
    verdict.logLines.push_back(std::move(line));
    return verdict;
}

// Credentials come before the session, since session modules may rely on them. If either call
// fails, `opened` stays false and the log lines tell why.
PamTransaction::Session PamTransaction::openSession() {
    Session session;
    if (m_handle == nullptr) return session;
    m_status = m_pam.setCredentials(m_handle, PAM_ESTABLISH_CRED);
    session.logLines = m_conversation.takeNotes();
    if (m_status != PAM_SUCCESS) {
        session.logLines.push_back(failureLine("could not establish the credentials of", "pam_setcred", m_status, {}));
        return session;
    }
    // Set before the session is tried, so that closeSession() deletes the credentials even when no
    // session could be opened.
    m_credentials = true;
    m_status = m_pam.openSession(m_handle, 0);
    std::vector<std::string> notes = m_conversation.takeNotes();
    session.logLines.insert(session.logLines.end(), notes.begin(), notes.end());
    if (m_status != PAM_SUCCESS) {
        session.logLines.push_back(failureLine("could not open the session of", "pam_open_session", m_status, {}));
        return session;
    }
    m_sessionOpen = true;
    session.opened = true;
    // The list and its entries belong to the caller, who must free them. Values set by modules may
    // be secret, so each entry is wiped first. Without a list the session still counts as opened,
    // with an empty environment.
    if (char** list = m_pam.environment(m_handle)) {
        session.environment = pamEnvironmentEntries(list);
        for (char** entry = list; *entry != nullptr; ++entry) {
            wipe(*entry, std::strlen(*entry));
            std::free(*entry);
        }
        std::free(list);
    }
    return session;
}

// Undoes openSession() in reverse order, and only the parts that succeeded. Each flag is cleared
// before its call, so a second closeSession() does nothing, and a failed close doesn't keep the
// credentials from being deleted.
std::vector<std::string> PamTransaction::closeSession() {
    std::vector<std::string> lines;
    if (m_handle == nullptr) return lines;
    if (m_sessionOpen) {
        m_sessionOpen = false;
        m_status = m_pam.closeSession(m_handle, 0);
        lines = m_conversation.takeNotes();
        if (m_status != PAM_SUCCESS)
            lines.push_back(failureLine("could not close the session of", "pam_close_session", m_status, {}));
        else
            lines.push_back("PAM service " + m_service + " closed the session of " + oneLine(m_user));
    }
    if (m_credentials) {
        m_credentials = false;
        m_status = m_pam.setCredentials(m_handle, PAM_DELETE_CRED);
        std::vector<std::string> notes = m_conversation.takeNotes();
        lines.insert(lines.end(), notes.begin(), notes.end());
        if (m_status != PAM_SUCCESS)
            lines.push_back(failureLine("could not delete the credentials of", "pam_setcred", m_status, {}));
    }
    return lines;
}

void PamTransaction::forgetPassword() {
    // From here on a module that prompts, while opening the session for instance, is refused, and
    // the caller's password buffer is no longer read.
    m_conversation.forgetPassword();
    // Setting the item wipes PAM's copy of the old value.
    if (m_handle != nullptr) m_pam.setItem(m_handle, PAM_AUTHTOK, nullptr);
}

AuthVerdict authenticatePam(const AuthSettings& settings, const tmnet_login_blk& login, const std::string& clientHost) {
    const std::string user = loginText(login.login_user);
    // The password is measured in place and passed as a pointer, which avoids another copy in
    // memory. A field filled to its last byte has no NUL, so the width bounds the search.
    const size_t length = strnlen(login.login_passwd, sizeof login.login_passwd);
    // Nothing to ask PAM about: such a login cannot be anybody's, and saying so tells nothing.
    if (user.empty()) return AuthVerdict::refuse(accountText::kNoMatch, "PAM login refused: no user name");
    if (length == 0) return AuthVerdict::refuse(accountText::kNoMatch, "PAM login refused for " + oneLine(user) + ": empty password");
    auto transaction = std::make_shared<PamTransaction>(settings.pam != nullptr ? *settings.pam : systemPam(),
                                                        settings.pamService, user, login.login_passwd, length,
                                                        clientHost);
    AuthVerdict verdict = transaction->check();
    // The transaction still points into login.login_passwd, so the login block must outlive it or
    // forgetPassword() must be called first. After a refusal the transaction is not handed on, and
    // its destructor ends it on return.
    if (verdict.accepted()) verdict.pam = std::move(transaction);
    return verdict;
}
