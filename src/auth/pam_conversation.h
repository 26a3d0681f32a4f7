// The service's side of a PAM conversation. A login block carries one secret,
// the typed password, and the service cannot ask its client anything more: the
// password answers the prompt that asks for it, the modules' texts go to the
// service log, and any other question (a second factor, a user name, a new
// password) ends the conversation with an error instead of an answer, so that no
// module waits for a reply that cannot come.
#pragma once

#include <security/pam_appl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class PamConversation {
public:
    // `password` is not copied: it must stay valid until forgetPassword().
    PamConversation(const char* password, size_t length) : m_password(password), m_length(length) {}
    PamConversation(const PamConversation&) = delete;
    PamConversation& operator=(const PamConversation&) = delete;

    enum class Reply {
        Password,  // the typed password answers the message
        None,      // a text for the service log; nothing to answer
        Refuse,    // a question the login cannot answer: the conversation fails
    };
    // What one module message gets. The first prompt without echo asks for the
    // password, and so does any later one that reads the same; a different one
    // asks for something else.
    Reply take(int style, const char* text);

    // The modules' texts and the refused questions, as service-log lines, in
    // order since the last call.
    std::vector<std::string> takeNotes();
    // From now on the password answers nothing.
    void forgetPassword();

    // The conversation function PAM calls, with the conversation as its data.
    static int converse(int count, const pam_message** messages, pam_response** responses, void* self);

    // A module's text as the service log shows it: one line, of bounded length.
    static std::string noteText(std::string_view text);

private:
    const char* m_password;
    size_t m_length;
    bool m_prompted = false;
    std::string m_passwordPrompt;
    std::vector<std::string> m_notes;
};
