// The modules a PAM service's stack loads, read from its files as the library
// reads them, so that a service can map them once before its first connection
// process: each pam_start in a connection process then finds them mapped instead
// of loading and relocating them again (most of what starting PAM costs). Only
// the library is loaded; no PAM call is made outside a connection process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What one stack file names: the modules of its lines (as written: a path, or a
// name within the system's module directory), and the services its "@include",
// "include" and "substack" lines take in, in order.
struct PamStackLines {
    std::vector<std::string> modules;
    std::vector<std::string> included;
};
// Reads a stack file's text: "#" comments, lines continued with a backslash,
// "[-]type control module [arguments]" lines whose control may be a bracketed
// list, and "@include service". Lines of another form are passed over, as the
// library passes them over.
PamStackLines readPamStack(std::string_view text);

// Maps the modules of `service`'s stack and of "other" (which the library reads
// with every service), following their includes, from `stackDirectory`. Only a
// module that lies in the system's module directory and that nobody but root
// may change is mapped. Returns how many were.
size_t mapPamModules(const std::string& service, const std::string& stackDirectory = "/etc/pam.d");
