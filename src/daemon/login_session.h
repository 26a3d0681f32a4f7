// The PAM session of an accepted login, kept by the connection's process.
//
// It opens after the engine's groups are set (pam_setcred may add to them) and
// before the engine's process is made, so that what the session sets (resource
// limits, variables) reaches the engine. It closes when the engine has ended:
// the connection's process stays, as a small waiter holding nothing of the
// client's, because the modules' session work (a ticket cache removed, a
// mount undone, the host's session record ended) belongs to the end of the
// engine's life, not to the moment it starts.
#pragma once

#include <sys/types.h>

#include "auth/pam_login.h"
#include "engine/launch_plan.h"
#include "engine/launch_settings.h"
#include "util/service_log.h"

// Sets the planned groups in this process, then opens the session and adds its
// variables to the engine's environment. False, after logging why, when the
// engine must not start; the credentials made are deleted again then.
bool openLoginSession(PamTransaction& pam, LaunchPlan& plan, const LaunchSettings& settings, ServiceLog& log);

// Waits until the engine's process `engine` has ended (the system reaps it: SIGCHLD is ignored).
void waitForEngine(pid_t engine);

// Closes the session and deletes the credentials, logging what PAM said.
void closeLoginSession(PamTransaction& pam, ServiceLog& log);
