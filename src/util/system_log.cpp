#include "util/system_log.h"

#include <syslog.h>

#include <string>

namespace systemlog {

namespace {

bool opened = false;

int priority(Severity severity) {
    switch (severity) {
        case Severity::Error: return LOG_ERR;
        case Severity::Warning: return LOG_WARNING;
        case Severity::Notice: return LOG_NOTICE;
        case Severity::Info: return LOG_INFO;
    }
    return LOG_INFO;
}

void send(int facility, Severity severity, std::string_view text) {
    if (!opened) return;
    // The text is data, never a format; syslog wants it ended by a NUL.
    const std::string line(text);
    ::syslog(facility | priority(severity), "%s", line.c_str());
}

}  // namespace

// No LOG_CONS: a host without a log daemon loses the lines rather than
// having them written on its console.
void open(const char* ident) {
    ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    opened = true;
}

void close() {
    if (opened) ::closelog();
    opened = false;
}

bool isOpen() { return opened; }

void daemonEvent(Severity severity, std::string_view text) { send(LOG_DAEMON, severity, text); }

void authEvent(Severity severity, std::string_view text) { send(LOG_AUTHPRIV, severity, text); }

}  // namespace systemlog
