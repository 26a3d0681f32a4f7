#include "install/term.h"

#include <unistd.h>

#include <iostream>
#include <string>

#include "util/safe_file.h"

namespace {

void writeErr(std::string_view data) {
    // Whatever went through std::cerr before must come first.
    std::cerr.flush();
    // A message that cannot reach the terminal has nowhere else to go.
    (void)writeAll(STDERR_FILENO, data);
}

}  // namespace

void sayLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeErr(line);
}

void sayText(std::string_view text) { writeErr(text); }

void say(const Findings& findings) {
    for (const std::string& line : printedLines(findings)) sayLine(line);
}
