#include "auth/pam_library.h"

#include <dlfcn.h>

#include <string>

namespace {

std::string loadProblem;

// Stand-ins for a library that could not be loaded: nothing starts.
int noStart(const char*, const char*, const pam_conv*, pam_handle_t** handle) {
    if (handle != nullptr) *handle = nullptr;
    return PAM_SYSTEM_ERR;
}
int noCall(pam_handle_t*, int) { return PAM_SYSTEM_ERR; }
int noSetItem(pam_handle_t*, int, const void*) { return PAM_SYSTEM_ERR; }
int noGetItem(const pam_handle_t*, int, const void**) { return PAM_SYSTEM_ERR; }
char** noEnvironment(pam_handle_t*) { return nullptr; }
const char* noErrorText(pam_handle_t*, int) { return loadProblem.c_str(); }

PamLibrary load() {
    void* library = ::dlopen("libpam.so.0", RTLD_NOW | RTLD_LOCAL);
    // The null check is needed because dlsym takes a null handle, on glibc, as a search of the
    // symbols already loaded, not as an error.
    const auto find = [&](const char* name) { return library != nullptr ? ::dlsym(library, name) : nullptr; };
    PamLibrary found{};
    found.start = reinterpret_cast<decltype(found.start)>(find("pam_start"));
    found.end = reinterpret_cast<decltype(found.end)>(find("pam_end"));
    found.setItem = reinterpret_cast<decltype(found.setItem)>(find("pam_set_item"));
    found.getItem = reinterpret_cast<decltype(found.getItem)>(find("pam_get_item"));
    found.authenticate = reinterpret_cast<decltype(found.authenticate)>(find("pam_authenticate"));
    found.accountManagement = reinterpret_cast<decltype(found.accountManagement)>(find("pam_acct_mgmt"));
    found.setCredentials = reinterpret_cast<decltype(found.setCredentials)>(find("pam_setcred"));
    found.openSession = reinterpret_cast<decltype(found.openSession)>(find("pam_open_session"));
    found.closeSession = reinterpret_cast<decltype(found.closeSession)>(find("pam_close_session"));
    found.environment = reinterpret_cast<decltype(found.environment)>(find("pam_getenvlist"));
    found.errorText = reinterpret_cast<decltype(found.errorText)>(find("pam_strerror"));
    if (found.start && found.end && found.setItem && found.getItem && found.authenticate && found.accountManagement &&
        found.setCredentials && found.openSession && found.closeSession && found.environment && found.errorText)
        return found;
    // When dlopen failed, its message is still waiting here, since find() then makes no dlsym
    // call.
    const char* why = ::dlerror();
    loadProblem = std::string("the PAM library cannot be loaded: ") + (why != nullptr ? why : "a call is missing");
    // The order must follow PamLibrary's fields; the five noCall in a row run from authenticate to
    // closeSession.
    return {noStart, noCall, noSetItem, noGetItem, noCall, noCall, noCall, noCall, noCall, noEnvironment, noErrorText};
}

}  // namespace

const PamLibrary& systemPam() {
    // A failed load is kept too: it is not tried again in this process.
    static const PamLibrary library = load();
    return library;
}
