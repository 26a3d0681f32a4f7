// The calls this service makes into the PAM library, gathered in one table so
// that tests can put a stack of their own in the library's place.
#pragma once

#include <security/pam_appl.h>

struct PamLibrary {
    decltype(&pam_start) start;
    decltype(&pam_end) end;
    decltype(&pam_set_item) setItem;
    decltype(&pam_get_item) getItem;
    decltype(&pam_authenticate) authenticate;
    decltype(&pam_acct_mgmt) accountManagement;
    decltype(&pam_setcred) setCredentials;
    decltype(&pam_open_session) openSession;
    decltype(&pam_close_session) closeSession;
    decltype(&pam_getenvlist) environment;
    decltype(&pam_strerror) errorText;
};

// The host's PAM library, loaded at the first call: a service that does not
// authenticate through PAM never maps it (nor what it depends on), so its
// processes fork from a smaller image. A service that does calls this once
// before its first connection process, which then finds the library mapped.
// Without the library every transaction fails to start, saying why.
const PamLibrary& systemPam();
