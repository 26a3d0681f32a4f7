// The engine start: the process that becomes the engine is forked from the
// connection's process and carries out the launch plan made for the login.
#pragma once

#include "engine/launch_plan.h"
#include "net/csocket.h"
#include "util/service_log.h"

// Forks (unless the plan says the engine starts in this process), and in the
// new process takes on the planned identity, shuts the TLS layer down and
// executes the engine with the connection. Returns at once in the calling
// process, after logging a failed fork; in the new process only when the exec
// failed, which is logged and closes the connection.
void startEngine(LaunchPlan& plan, CSocket& socket, ServiceLog& log);
