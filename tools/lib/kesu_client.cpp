/*
 * Builds the fixed-size login data and carries it, and the talk that follows, over one TCP
 * connection. The builders check each width before copying and throw ClientError when a value does
 * not fit. Connection's constructor leaves a connected descriptor behind; sending and receiving
 * then go through the private read and write, which pick the Stream if one is set and the socket
 * if not. A caller makes its SSL request first, sends the block, reads the verdict and only then
 * hands the connection to relay.
 */
#include "kesu_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "util/safe_file.h"

namespace kesu {

namespace {

// Writes no terminator and leaves the rest of the field alone, so the caller must pass a zeroed
// field. A value exactly as wide as the field is accepted and then has no NUL after it.
void putText(char* field, size_t width, std::string_view value, const char* what) {
    if (value.size() > width) {
        throw ClientError(std::string(what) + " is longer than " + std::to_string(width) + " bytes");
    }
    std::memcpy(field, value.data(), value.size());
}

void putPadded(std::string& record, std::string_view value, size_t width, const char* what) {
    if (value.size() > width) {
        throw ClientError(std::string(what) + " is longer than " + std::to_string(width) + " bytes");
    }
    record.append(value);
    record.append(width - value.size(), ' ');
}

}  // namespace

// The order of the calls is the record's layout: 3 + 3 + 10 + 30 = 46 bytes. Empty values still
// give 46 blanks, not an empty string.
std::string startupRecord(std::string_view ap, std::string_view db, std::string_view type, std::string_view process) {
    std::string record;
    putPadded(record, ap, kApWidth, "-ap");
    putPadded(record, db, kDbWidth, "-db");
    putPadded(record, type, kTypeWidth, "-type");
    putPadded(record, process, kProcessWidth, "-process");
    return record;
}

LoginBlock buildLoginBlock(const LoginRequest& request) {
    LoginBlock block{};
    // The offsets follow from the widths: user 0 to 20, password 21 to 41, host 42 to 72, remap
    // 73, startup 74 to 329 and version 330, which makes 331 bytes. Changing a width means moving
    // each field after it.
    char* at = block.data();
    putText(at, kUserWidth, request.user, "the user name");
    putText(at + 21, kPasswordWidth, request.password, "the password");
    putText(at + 42, kHostWidth, request.host, "the host name");
    at[73] = request.remap;
    putText(at + 74, kStartupWidth, request.startup, "the startup options");
    at[330] = request.version;
    return block;
}

namespace {

// Takes a numeric address only, of the same family as the socket. A failed lookup reports through
// its return code, so errno is set here for the constructor's message.
bool bindTo(int fd, const std::string& source, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(source.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    const bool bound = bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    return bound;
}

}  // namespace

Connection::Connection(const std::string& host, int port, int timeoutSeconds, const std::string& source) {
    if (port <= 0 || port > 65535) throw ClientError("invalid port " + std::to_string(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) throw ClientError("cannot resolve " + host + ": " + gai_strerror(rc));
    // Every address of the name in turn, IPv6 or IPv4, until one connects.
    int connectErrno = 0;
    for (const addrinfo* entry = found; entry != nullptr && m_fd < 0; entry = entry->ai_next) {
        m_fd = socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (m_fd < 0) {
            connectErrno = errno;
            continue;
        }
        // Set before connecting, because on Linux the send limit also bounds connect().
        setTimeout(timeoutSeconds);
        if ((source.empty() || bindTo(m_fd, source, entry->ai_family)) &&
            connect(m_fd, entry->ai_addr, entry->ai_addrlen) == 0)
            break;
        // Saved before close(), which may change errno. The descriptor must be closed here, since
        // a constructor that throws gets no destructor call; -1 then lets the loop try the next
        // address.
        connectErrno = errno;
        close(m_fd);
        m_fd = -1;
    }
    freeaddrinfo(found);
    if (m_fd < 0)
        throw ClientError("cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(connectErrno));
}

void Connection::setTimeout(int seconds) {
    timeval limit{};
    // A zero timeval means no limit, and negative values are treated the same way.
    limit.tv_sec = seconds > 0 ? seconds : 0;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Connection::~Connection() {
    if (m_fd >= 0) close(m_fd);
}

int Connection::readSome(void* data, size_t len) { return read(data, len); }

// A signal restarts the call. An expired time-out is not retried: it comes back as -1, like other
// errors.
int Connection::read(void* data, size_t len) {
    if (m_stream) return m_stream->read(data, len);
    ssize_t got;
    do {
        got = recv(m_fd, data, len, 0);
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}

int Connection::write(const void* data, size_t len) {
    if (m_stream) return m_stream->write(data, len);
    ssize_t sent;
    do {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and could end the process.
        sent = send(m_fd, data, len, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return static_cast<int>(sent);
}

bool Connection::sendAll(const void* data, size_t len) {
    const char* at = static_cast<const char*>(data);
    while (len > 0) {
        // The transport returns an int, so one call is capped at INT_MAX; the loop sends the rest,
        // as it does after a partial write.
        const int sent = write(at, len > INT_MAX ? INT_MAX : len);
        if (sent <= 0) return false;
        at += sent;
        len -= static_cast<size_t>(sent);
    }
    return true;
}

bool Connection::recvExact(void* data, size_t len) {
    char* at = static_cast<char*>(data);
    while (len > 0) {
        const int got = read(at, len > INT_MAX ? INT_MAX : len);
        if (got <= 0) return false;
        at += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

// An error or time-out ends the loop just as a close does, so the result does not tell them apart.
std::string Connection::recvAll(size_t max) {
    std::string all;
    char buffer[4096];
    while (all.size() < max) {
        const int got = read(buffer, std::min(sizeof buffer, max - all.size()));
        if (got <= 0) break;
        all.append(buffer, static_cast<size_t>(got));
    }
    return all;
}

void Connection::shutdownWrite() { shutdown(m_fd, SHUT_WR); }

std::optional<char> Connection::requestSSL(char letter) {
    const char request[2] = {kSSLRequestByte, letter};
    if (!sendAll(request, sizeof request)) return std::nullopt;
    char answer[2];
    // An answer that does not begin with the request byte gives nullopt, the same as no answer.
    if (!recvExact(answer, sizeof answer) || answer[0] != kSSLRequestByte) return std::nullopt;
    return answer[1];
}

std::optional<std::string> Connection::readTextReply() {
    uint32_t wire = 0;
    if (!recvExact(&wire, sizeof wire)) return std::nullopt;
    const uint32_t length = ntohl(wire);
    // The replies are short sentences; a huge length is not this protocol.
    if (length == 0 || length > 65536) return std::nullopt;
    std::string text(length, '\0');
    if (!recvExact(text.data(), length)) return std::nullopt;
    // Cuts at the first NUL: length 6 with "hello" and its NUL gives "hello". Text without a NUL
    // is kept whole.
    const size_t end = text.find('\0');
    text.resize(end == std::string::npos ? text.size() : end);
    return text;
}

Verdict Connection::readVerdict() {
    unsigned char status[2];
    if (!recvExact(status, sizeof status)) throw ClientError("the service closed the connection without an answer");
    Verdict verdict;
    // The second byte alone decides: 1 accepts, and any other value is a refusal whose text
    // follows.
    verdict.accepted = status[1] == 1;
    if (!verdict.accepted) {
        auto text = readTextReply();
        if (!text) throw ClientError("the service refused the login without a readable reason");
        verdict.text = *text;
    }
    return verdict;
}

RelayEnd relay(Connection& connection, int inFd, int outFd) {
    bool inputOpen = true;
    bool heard = false;
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {inFd, POLLIN, 0}};
        // Once input has ended its descriptor is left out, because it would stay readable and make
        // poll return at once, over and over.
        const int ready = poll(fds, inputOpen ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return RelayEnd::Failed;
        }
        // Hang-ups and errors also lead to a read, which delivers what is still buffered before it
        // reports the end.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const int got = connection.readSome(buffer, sizeof buffer);
            if (got == 0) return heard ? RelayEnd::Closed : RelayEnd::ClosedSilent;
            if (got < 0) return RelayEnd::Failed;
            heard = true;
            if (!writeAll(outFd, std::string_view(buffer, static_cast<size_t>(got)))) return RelayEnd::Failed;
        }
        if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got;
            do {
                got = ::read(inFd, buffer, sizeof buffer);
            } while (got < 0 && errno == EINTR);
            // A read error on the input counts as its end. Only the sending side is shut, so the
            // engine's remaining output still arrives.
            if (got <= 0) {
                inputOpen = false;
                connection.shutdownWrite();
            } else if (!connection.sendAll(buffer, static_cast<size_t>(got))) {
                return RelayEnd::Failed;
            }
        }
    }
}

}  // namespace kesu
