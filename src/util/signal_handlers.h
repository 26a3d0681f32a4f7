// Every signal handler the program installs goes through here, so that the
// engine's clone (which runs on this process's memory until its exec and must
// run none of its handlers) can put exactly those signals back to their default
// instead of asking the kernel about every signal at every login.
#pragma once

#include <signal.h>

namespace signals {

// Installs `handler` (a function, SIG_DFL or SIG_IGN) for `number`; the action it
// replaces goes to `previous` when one is given.
void install(int number, void (*handler)(int), int flags, struct sigaction* previous = nullptr);
// Puts back an action that install() returned.
void restore(int number, const struct sigaction& action);

// The signals that have a handler function now.
const sigset_t& withHandlers();

}  // namespace signals
