#include "daemon/login_phase.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/login_path.h"

namespace loginphase {

namespace {

constexpr char kClient = 'C';
constexpr char kEngineWanted = 'S';
constexpr char kEngineStarted = 'P';
constexpr char kYes = 'y';
constexpr char kNo = 'n';

// One letter per end, so that a message is one byte.
constexpr struct {
    LoginEnd end;
    char letter;
} kEnds[] = {
    {LoginEnd::LoggedIn, 'a'}, {LoginEnd::AuthFailed, 'f'}, {LoginEnd::TimedOut, 't'}, {LoginEnd::Ended, 'e'},
};

}  // namespace

LOGIN_PATH size_t encode(const Message& message, char (&out)[kMaxMessage]) {
    switch (message.kind) {
        case Message::Kind::Client:
            out[0] = kClient;
            out[1] = message.client.family == InetAddress::Family::V4 ? '4' : '6';
            std::memcpy(out + 2, message.client.bytes.data(), 16);
            return kMaxMessage;
        case Message::Kind::EngineWanted: out[0] = kEngineWanted; return 1;
        case Message::Kind::EngineStarted: out[0] = kEngineStarted; return 1;
        case Message::Kind::End: break;
    }
    out[0] = 'e';  // a death is never said by the one who died
    for (const auto& e : kEnds)
        if (e.end == message.end) out[0] = e.letter;
    return 1;
}

std::optional<Message> decode(const char* data, size_t size) {
    Message message;
    if (size == kMaxMessage && data[0] == kClient && (data[1] == '4' || data[1] == '6')) {
        message.kind = Message::Kind::Client;
        message.client.family = data[1] == '4' ? InetAddress::Family::V4 : InetAddress::Family::V6;
        std::memcpy(message.client.bytes.data(), data + 2, 16);
        // An IPv4 address has nothing past its four bytes.
        if (message.client.family == InetAddress::Family::V4)
            for (size_t i = 4; i < 16; ++i)
                if (message.client.bytes[i] != 0) return std::nullopt;
        return message;
    }
    if (size != 1) return std::nullopt;
    if (data[0] == kEngineWanted || data[0] == kEngineStarted) {
        message.kind = data[0] == kEngineWanted ? Message::Kind::EngineWanted : Message::Kind::EngineStarted;
        return message;
    }
    for (const auto& e : kEnds)
        if (e.letter == data[0]) {
            message.end = e.end;
            return message;
        }
    return std::nullopt;
}

size_t messageSize(char first) { return first == kClient ? kMaxMessage : 1; }

std::optional<Ends> open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    // Both ends block: the listener never waits on its own, every call it makes there says MSG_DONTWAIT.
    return Ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool sendAnswer(int fd, bool yes) {
    if (fd < 0) return false;
    const char answer = yes ? kYes : kNo;
    return ::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

Received receive(int fd, char* bytes, size_t capacity) {
    Received received;
    iovec io{bytes, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    received.size = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (received.size < 0) return received;
    // The first descriptor is the one meant; any other is closed unused.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int each = -1;
            std::memcpy(&each, CMSG_DATA(c) + i * sizeof(int), sizeof each);
            if (!received.descriptor)
                received.descriptor.reset(each);
            else
                (void)::close(each);  // never used: nothing to report
        }
    }
    return received;
}

}  // namespace loginphase

namespace {

LOGIN_PATH bool sendAll(int fd, const char* bytes, size_t size, int descriptor = -1) {
    // At most a few bytes: one send carries them whole.
    iovec io{const_cast<char*>(bytes), size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(size)) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

LOGIN_PATH LoginPhaseReport::Answer LoginPhaseReport::ask(const loginphase::Message& message) {
    if (!m_line) return Answer::Yes;
    char bytes[loginphase::kMaxMessage];
    const size_t size = loginphase::encode(message, bytes);
    if (!sendAll(m_line.get(), bytes, size)) return errno == EPIPE ? Answer::Gone : Answer::None;
    char answer = 0;
    const ssize_t got = ::read(m_line.get(), &answer, 1);
    if (got == 1) return answer == loginphase::kYes ? Answer::Yes : Answer::No;
    // Interrupted (the handshake alarm): no answer; the listener's end closed: it has shut down.
    return got == 0 || (got < 0 && errno == ECONNRESET) ? Answer::Gone : Answer::None;
}

LOGIN_PATH bool LoginPhaseReport::clientIs(const InetAddress& client) {
    loginphase::Message message;
    message.kind = loginphase::Message::Kind::Client;
    message.client = client;
    // Without the listener's yes nobody has judged the client: it is not let in.
    return ask(message) == Answer::Yes;
}

LOGIN_PATH bool LoginPhaseReport::mayStartEngine() {
    loginphase::Message message;
    message.kind = loginphase::Message::Kind::EngineWanted;
    // A listener that has shut down counts no engines any more: a login it let
    // in before it ended gets its engine, as logins did before engines were counted.
    const Answer answer = ask(message);
    return answer == Answer::Yes || answer == Answer::Gone;
}

LOGIN_PATH void LoginPhaseReport::ended(LoginEnd end) {
    if (!m_line || m_ended) return;
    m_ended = true;
    loginphase::Message message;
    message.end = end;
    char bytes[loginphase::kMaxMessage];
    const size_t size = loginphase::encode(message, bytes);
    sendAll(m_line.get(), bytes, size);
    if (end != LoginEnd::LoggedIn) m_line.reset();
}

LOGIN_PATH void LoginPhaseReport::engineStarted(UniqueFd watch) {
    if (!m_line) return;
    loginphase::Message message;
    message.kind = loginphase::Message::Kind::EngineStarted;
    char bytes[loginphase::kMaxMessage];
    const size_t size = loginphase::encode(message, bytes);
    sendAll(m_line.get(), bytes, size, watch.get());
    m_line.reset();
}
