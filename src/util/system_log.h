// The host's system log (syslog, and through it the journal). Logins go to the
// authpriv facility, whose files only administrators read; the service's own
// events (start, stop, reload, errors) go to daemon. Nothing is sent until
// open(), so a service with Syslog=false sends nothing.
#pragma once

#include <string_view>

namespace systemlog {

enum class Severity { Error, Warning, Notice, Info };

// Connects now, so that every process the service forks later shares the
// connection; each line names `ident` and the sending process.
void open(const char* ident);
void close();
bool isOpen();

// A line of the service's own (facility daemon).
void daemonEvent(Severity severity, std::string_view text);
// A login's summary (facility authpriv).
void authEvent(Severity severity, std::string_view text);

}  // namespace systemlog
