// The PAM conversation of the bench programs that run a PAM stack: the password to every
// echo-off prompt, nothing to the rest. Set pamPassword before pam_authenticate.
#pragma once

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

inline const char* pamPassword;

inline int answerPassword(int count, const pam_message** messages, pam_response** replies, void*) {
    auto* made = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    for (int i = 0; i < count; ++i)
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) made[i].resp = strdup(pamPassword);
    *replies = made;
    return PAM_SUCCESS;
}
