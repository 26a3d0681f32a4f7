// Answering PAM's modules on behalf of a client that has sent all it will send.
#include "auth/pam_conversation.h"

#include <cstdlib>
#include <cstring>

#include "util/service_log.h"
#include "util/wipe.h"

namespace {

// A module's text may be a whole file (pam_nologin shows /etc/nologin): the log keeps its beginning.
constexpr size_t kLongestNote = 500;

// Frees the replies made so far, the password's copies wiped first.
void dropReplies(pam_response* replies, int count) {
    // converse() passes the size of the whole array, not the number answered so far; slots still
    // null from calloc are skipped, so this works wherever its loop stopped.
    for (int i = 0; i < count; ++i) {
        if (replies[i].resp == nullptr) continue;
        wipe(replies[i].resp, std::strlen(replies[i].resp));
        std::free(replies[i].resp);
    }
    std::free(replies);
}

}  // namespace

// Trailing newlines and spaces go first, so they don't count towards the limit. A text of 600
// bytes after that is logged as its first 500 and "...".
std::string PamConversation::noteText(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.size() <= kLongestNote) return oneLine(text);
    return oneLine(text.substr(0, kLongestNote)) + "...";
}

PamConversation::Reply PamConversation::take(int style, const char* text) {
    const std::string_view said = text != nullptr ? std::string_view(text) : std::string_view();
    switch (style) {
        case PAM_PROMPT_ECHO_OFF:
            // Once "Password: " has been answered, a second module asking "Password: " gets the
            // same answer, while "Code: " is noted and refused. After forgetPassword() the null
            // pointer refuses even the remembered prompt.
            if (m_password != nullptr && (!m_prompted || said == m_passwordPrompt)) {
                if (!m_prompted) m_passwordPrompt = said;
                m_prompted = true;
                return Reply::Password;
            }
            m_notes.push_back("PAM asked for more than the password, refused: " + noteText(said));
            break;
        case PAM_PROMPT_ECHO_ON:
            m_notes.push_back("PAM asked a question the login cannot answer, refused: " + noteText(said));
            break;
        case PAM_ERROR_MSG:
            m_notes.push_back("PAM error message: " + noteText(said));
            return Reply::None;
        case PAM_TEXT_INFO:
            m_notes.push_back("PAM message: " + noteText(said));
            return Reply::None;
        default:
            m_notes.push_back("PAM asked for a reply of kind " + std::to_string(style) + ", refused");
            break;
    }
    return Reply::Refuse;
}

std::vector<std::string> PamConversation::takeNotes() {
    std::vector<std::string> notes = std::move(m_notes);
    // A moved-from vector has no guaranteed content; clearing it keeps old lines out of the next
    // step's notes.
    m_notes.clear();
    return notes;
}

void PamConversation::forgetPassword() {
    m_password = nullptr;
    m_length = 0;
}

// PAM gets all the replies or none: *responses stays null until each message has been dealt with,
// and each failure after the allocation frees the array here, so the caller never owns a partial
// one.
int PamConversation::converse(int count, const pam_message** messages, pam_response** responses, void* self) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || responses == nullptr || self == nullptr)
        return PAM_CONV_ERR;
    *responses = nullptr;
    PamConversation& conversation = *static_cast<PamConversation*>(self);
    // Zeroed memory matters twice: a message that needs no answer keeps a null resp and a zero
    // return code, and dropReplies() can tell which slots hold a copy.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (replies == nullptr) return PAM_BUF_ERR;
    // No exception may cross the library's C frames.
    try {
        for (int i = 0; i < count; ++i) {
            const pam_message* message = messages[i];
            const Reply reply = message != nullptr ? conversation.take(message->msg_style, message->msg) : Reply::Refuse;
            if (reply == Reply::Refuse) {
                dropReplies(replies, count);
                return PAM_CONV_ERR;
            }
            if (reply != Reply::Password) continue;
            // The module owns the copy and frees it; it wipes it too, as PAM's own modules do.
            char* copy = static_cast<char*>(std::malloc(conversation.m_length + 1));
            if (copy == nullptr) {
                dropReplies(replies, count);
                return PAM_BUF_ERR;
            }
            std::memcpy(copy, conversation.m_password, conversation.m_length);
            copy[conversation.m_length] = '\0';
            replies[i].resp = copy;
        }
    } catch (...) {
        // take() can throw when a note or the prompt needs memory; copies made for earlier
        // messages are wiped here as well.
        dropReplies(replies, count);
        return PAM_BUF_ERR;
    }
    *responses = replies;
    return PAM_SUCCESS;
}
