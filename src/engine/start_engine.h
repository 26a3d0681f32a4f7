// The engine start: the process that becomes the engine is started from the
// connection's process and carries out the launch plan made for the login.
#pragma once

#include "engine/launch_plan.h"
#include "net/csocket.h"
#include "util/service_log.h"

// Shuts the TLS layer down, then starts a process that shares this one's memory
// until it executes the engine (vfork semantics: this process waits meanwhile),
// takes on the planned identity there and executes the engine with the
// connection; the lines of the start are logged here once it has. With the plan's
// "no fork" this process becomes the engine itself. Returns whether the engine
// started: false after a failed start was logged (the connection is then closed).
// In the "no fork" case it returns only when the exec failed.
bool startEngine(LaunchPlan& plan, CSocket& socket, ServiceLog& log);
