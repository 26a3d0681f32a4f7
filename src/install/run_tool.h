// Runs a host tool directly (no shell), so that no argument is ever parsed as shell text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class ToolOutput { Terminal, Discard };

// Runs argv[0] (an absolute path) with `argv` and waits for it. Returns its exit
// status, 128 + signal number when a signal ended it, 127 when it could not be
// started (after an "Error - " line), or -1 when no process could be made.
int runTool(const std::vector<std::string>& argv, ToolOutput output = ToolOutput::Terminal);

// runTool with the output on the terminal, but for what the tool writes to
// standard error: a run of lines that is one of `told` (lines this program has
// said already, such as the findings of a check the tool makes again) is left
// out, every other line is passed on as it comes. Returns once the tool has
// ended and its standard error is closed by everything that holds it.
int runToolUnrepeated(const std::vector<std::string>& argv, const std::vector<std::vector<std::string>>& told);

// Of the lines of a stream, those that are not a run of one of `told`, each
// with its line end; an unfinished last line is passed on as it is.
class RepeatFilter {
public:
    explicit RepeatFilter(const std::vector<std::vector<std::string>>& told) : m_told(told) {}
    // What of `bytes` (the next ones of the stream) can be shown now.
    std::string take(std::string_view bytes);
    // What is held back at the end of the stream.
    std::string finish();

private:
    std::string line(std::string text);
    // The lines held back, each with its line end; the run is given up.
    std::string release();

    const std::vector<std::vector<std::string>>& m_told;
    std::string m_partial;                          // a line still without its end
    const std::vector<std::string>* m_run = nullptr;  // the told run being matched
    std::vector<std::string> m_held;                // its lines matched so far
};
