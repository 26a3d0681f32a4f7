/*
 * Sends messages straight to the standard error descriptor, going on after short writes and
 * interrupted calls.
 */
#include "install/term.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

namespace {

void writeErr(std::string_view data) {
    // Whatever went through std::cerr before must come first.
    std::cerr.flush();
    while (!data.empty()) {
        ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other failure drops the rest of the message, and the callers are not told.
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void sayLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeErr(line);
}

void sayText(std::string_view text) { writeErr(text); }
