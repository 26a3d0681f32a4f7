/*
 * Builds the header of each log line on the stack and sends it with the caller's text to the local
 * daemon's socket as one message. One process-wide sink holds the socket, its type and the
 * prepared clock: openAt() fills it and tries to connect, and send() works from it, connecting
 * again when a delivery fails. Before openAt() and after close(), send() returns at once.
 */
#include "util/system_log.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/local_clock.h"
#include "util/login_path.h"
#include "util/text.h"

namespace systemlog {

namespace {

// `opened` says that logging is wanted, `connected` that the socket is usable now; with only the
// first true, the next line tries to connect again.
struct Connection {
    bool opened = false;
    const char* ident = "";
    int fd = -1;
    int type = SOCK_DGRAM;
    bool connected = false;
    sockaddr_un address{};
    LocalClock clock;
};
Connection sink;
// Set only by open(), so that close() leaves the C library's log alone after a plain openAt().
bool libraryOpened = false;

LOGIN_PATH int priority(Severity severity) {
    switch (severity) {
        case Severity::Error: return LOG_ERR;
        case Severity::Warning: return LOG_WARNING;
        case Severity::Notice: return LOG_NOTICE;
        case Severity::Info: return LOG_INFO;
    }
    return LOG_INFO;
}

LOGIN_PATH void disconnect() {
    if (sink.fd >= 0) ::close(sink.fd);
    sink.fd = -1;
    sink.connected = false;
}

// A daemon that listens on a stream socket instead is tried too, as syslog(3) does.
LOGIN_PATH void connect() {
    // One attempt for each socket type at most. With a stream daemon the first connect fails with
    // EPROTOTYPE, the type changes from SOCK_DGRAM to SOCK_STREAM, and the second succeeds; the
    // sink keeps that type for later reconnections.
    for (int attempt = 0; attempt < 2 && !sink.connected; ++attempt) {
        sink.fd = ::socket(AF_UNIX, sink.type | SOCK_CLOEXEC, 0);
        if (sink.fd < 0) return;
        if (::connect(sink.fd, reinterpret_cast<const sockaddr*>(&sink.address), sizeof sink.address) == 0) {
            sink.connected = true;
            return;
        }
        // Read before disconnect(), whose close() may change errno.
        const bool otherType = errno == EPROTOTYPE;
        disconnect();
        if (!otherType) return;
        sink.type = sink.type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
    }
}

LOGIN_PATH bool deliver(iovec* parts, size_t count) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    // Without MSG_NOSIGNAL, a stream whose other end has gone would raise SIGPIPE, which by
    // default ends the process.
    return sink.connected && ::sendmsg(sink.fd, &message, MSG_NOSIGNAL) >= 0;
}

// Appends `text` at `at`, as far as it fits before `end`.
LOGIN_PATH char* put(char* at, const char* end, std::string_view text) {
    const size_t room = static_cast<size_t>(end - at);
    const size_t length = text.size() < room ? text.size() : room;
    std::memcpy(at, text.data(), length);
    return at + length;
}

LOGIN_PATH void send(int facility, Severity severity, std::string_view text) {
    if (!sink.opened) return;
    // Logging leaves errno as it was, so a caller can still read the error it is reporting.
    const int savedErrno = errno;
    char header[128];
    const char* const end = header + sizeof header;
    char number[24];
    char* const numberEnd = number + sizeof number;
    char* at = put(header, end, "<");
    // The severity fills the low three bits and the facility those above, so the OR joins them:
    // LOG_DAEMON (24) with LOG_ERR (3) gives "<27>".
    const char* digits = decimalBefore(numberEnd, static_cast<unsigned long>(facility | priority(severity)));
    at = put(at, end, std::string_view(digits, static_cast<size_t>(numberEnd - digits)));
    at = put(at, end, ">");
    char stamp[LocalClock::kStampSize];
    sink.clock.stamp(::time(nullptr), stamp);
    at = put(at, end, std::string_view(stamp, sizeof stamp));
    at = put(at, end, " ");
    at = put(at, end, std::string_view(sink.ident, ::strnlen(sink.ident, 64)));
    at = put(at, end, "[");
    // Asked for at each line, since a forked process inherits the sink but has its own PID. The
    // buffer can be reused because the priority's digits are already in the header.
    const char* pid = decimalBefore(numberEnd, static_cast<unsigned long>(::getpid()));
    at = put(at, end, std::string_view(pid, static_cast<size_t>(numberEnd - pid)));
    at = put(at, end, "]: ");

    // A stream carries each line to its end and the NUL after it.
    static char nul = '\0';
    iovec parts[3] = {{header, static_cast<size_t>(at - header)},
                      {const_cast<char*>(text.data()), text.size()},
                      {&nul, 1}};
    if (!sink.connected) connect();
    // The type is tested again at each delivery, because connect() may have changed it.
    if (!deliver(parts, sink.type == SOCK_STREAM ? 3 : 2)) {
        // The daemon may have restarted: once more on a new connection, else again at the next line.
        if (sink.connected) {
            // connect() does nothing while the sink still counts as connected.
            disconnect();
            connect();
        }
        if (!deliver(parts, sink.type == SOCK_STREAM ? 3 : 2)) disconnect();
    }
    errno = savedErrno;
}

}  // namespace

void open(const char* ident) {
    openAt(ident, "/dev/log");
    // The C library keeps a connection of its own for the lines of the modules the
    // service loads (PAM's), which name the service and their process as ours do.
    ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    libraryOpened = true;
}

void openAt(const char* ident, const char* socketPath) {
    // Closes the earlier socket first, which would otherwise leak when connect() overwrites its
    // descriptor.
    if (sink.opened) close();
    sink.ident = ident;
    sink.address = {};
    sink.address.sun_family = AF_UNIX;
    // The address was zeroed above and its last byte is never written, so even a path cut short
    // ends in a NUL.
    std::strncpy(sink.address.sun_path, socketPath, sizeof sink.address.sun_path - 1);
    sink.type = SOCK_DGRAM;
    sink.clock.prepare(::time(nullptr));
    sink.opened = true;
    connect();
}

void close() {
    if (libraryOpened) ::closelog();
    libraryOpened = false;
    disconnect();
    sink.opened = false;
}

LOGIN_PATH bool isOpen() { return sink.opened; }

void keepClockCurrent(std::time_t now) {
    if (sink.opened) sink.clock.keepCurrent(now);
}

LOGIN_PATH void daemonEvent(Severity severity, std::string_view text) { send(LOG_DAEMON, severity, text); }

LOGIN_PATH void authEvent(Severity severity, std::string_view text) { send(LOG_AUTHPRIV, severity, text); }

}  // namespace systemlog
