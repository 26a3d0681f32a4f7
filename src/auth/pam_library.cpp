#include "auth/pam_library.h"

const PamLibrary& systemPam() {
    static const PamLibrary library{pam_start,        pam_end,           pam_set_item,     pam_get_item,
                                    pam_authenticate, pam_acct_mgmt,     pam_setcred,      pam_open_session,
                                    pam_close_session, pam_getenvlist,   pam_strerror};
    return library;
}
