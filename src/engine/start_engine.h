// The engine start: the process that becomes the engine is started from the
// connection's process and carries out the launch plan made for the login.
#pragma once

#include <functional>

#include "engine/launch_plan.h"
#include "net/csocket.h"
#include "util/service_log.h"
#include "util/unique_fd.h"

// Told of a started engine, with a process descriptor of it (readable once the
// engine has ended; none when the system gave none), before the engine runs on its own.
using EngineWatch = std::function<void(UniqueFd process)>;

// Shuts the TLS layer down, then starts a process that shares this one's memory
// until it executes the engine (vfork semantics: this process waits meanwhile),
// takes on the planned identity there and executes the engine with the
// connection; the lines of the start are logged here once it has. With the
// plan's pause before the exec that process is a fork of its own, which logs
// them itself and which this process does not wait for; with the plan's "no
// fork" this process becomes the engine itself. Returns whether the engine
// started: false after a failed start was logged (the connection is then closed).
// In the "no fork" case it returns only when the exec failed. `watch`, when
// given, is told of the engine's process as soon as it exists (in the "no fork"
// case just before the exec).
bool startEngine(LaunchPlan& plan, CSocket& socket, ServiceLog& log, const EngineWatch& watch = {});
