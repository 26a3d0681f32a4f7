// The host's system log (syslog, and through it the journal). Logins go to the
// authpriv facility, whose files only administrators read; the service's own
// events (start, stop, reload, errors) go to daemon. Nothing is sent until
// open(), so a service with Syslog=false sends nothing.
//
// The lines are framed here as the C library's syslog(3) frames them for the
// local daemon ("<PRI>Mmm dd hh:mm:ss ident[PID]: text", RFC 3164) and sent on a
// socket opened at open(), which every process forked later shares: a connection
// process sends its line without the C library's locks, zone lookups or buffers.
#pragma once

#include <ctime>
#include <string_view>

namespace systemlog {

enum class Severity { Error, Warning, Notice, Info };

// Connects now to the local daemon's socket, and prepares the local time for the
// time stamps; each line names `ident` (a text that lives as long as the
// program) and the sending process.
void open(const char* ident);
// The same on another socket, without the C library's own connection (for tests).
void openAt(const char* ident, const char* socketPath);
void close();
bool isOpen();
// Keeps the prepared local time ahead of `now`; for the process that forks the others.
void keepClockCurrent(std::time_t now);

// A line of the service's own (facility daemon).
void daemonEvent(Severity severity, std::string_view text);
// A login's summary (facility authpriv).
void authEvent(Severity severity, std::string_view text);

}  // namespace systemlog
