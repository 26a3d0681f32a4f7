// Runs a host tool directly (no shell), so that no argument is ever parsed as shell text.
#pragma once

#include <string>
#include <vector>

enum class ToolOutput { Terminal, Discard };

// Runs argv[0] (an absolute path) with `argv` and waits for it. Returns its exit
// status, 128 + signal number when a signal ended it, 127 when it could not be
// started (after an "Error - " line), or -1 when no process could be made.
int runTool(const std::vector<std::string>& argv, ToolOutput output = ToolOutput::Terminal);
