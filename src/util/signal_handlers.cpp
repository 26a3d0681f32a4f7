#include "util/signal_handlers.h"

#include "util/login_path.h"

// sigemptyset, sigaddset and sigdelset cannot fail for the valid numbers used
// here, and sigaction only for a number that can have no handler; a refused
// action is not noted, so the set always says what is installed.
namespace signals {

namespace {

LOGIN_PATH sigset_t& handled() {
    static sigset_t set = [] {
        sigset_t empty;
        (void)sigemptyset(&empty);
        return empty;
    }();
    return set;
}

// Written only when it changes: a connection process that leaves the set as
// the listener made it does not copy the page it lives on.
LOGIN_PATH void note(int number, const struct sigaction& action) {
    const bool function =
        (action.sa_flags & SA_SIGINFO) != 0 || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (function == (sigismember(&handled(), number) == 1)) return;
    if (function)
        (void)sigaddset(&handled(), number);
    else
        (void)sigdelset(&handled(), number);
}

}  // namespace

LOGIN_PATH void install(int number, void (*handler)(int), int flags, struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    (void)sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    if (::sigaction(number, &action, previous) == 0) note(number, action);
}

LOGIN_PATH void restore(int number, const struct sigaction& action) {
    if (::sigaction(number, &action, nullptr) == 0) note(number, action);
}

LOGIN_PATH const sigset_t& withHandlers() { return handled(); }

}  // namespace signals
