#include "daemon/login_phase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace loginphase {

namespace {

constexpr char kClient = 'C';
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

size_t encode(const Message& message, char (&out)[kMaxMessage]) {
    if (message.kind == Message::Kind::Client) {
        out[0] = kClient;
        out[1] = message.client.family == InetAddress::Family::V4 ? '4' : '6';
        std::memcpy(out + 2, message.client.bytes.data(), 16);
        return kMaxMessage;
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
    for (const auto& e : kEnds)
        if (e.letter == data[0]) {
            message.end = e.end;
            return message;
        }
    return std::nullopt;
}

size_t messageSize(char first) { return first == kClient ? kMaxMessage : 1; }

namespace {

bool makePipe(UniqueFd& reads, UniqueFd& writes, bool readerIsListener) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    reads.reset(fds[0]);
    writes.reset(fds[1]);
    // A new pipe end has no status flag but its access mode, which F_SETFL leaves alone.
    return ::fcntl(readerIsListener ? fds[0] : fds[1], F_SETFL, O_NONBLOCK) == 0;
}

}  // namespace

std::optional<Ends> open(bool answers) {
    Ends ends;
    if (!makePipe(ends.listenerReads, ends.processWrites, true)) return std::nullopt;
    if (answers && !makePipe(ends.processReads, ends.listenerWrites, false)) return std::nullopt;
    return ends;
}

bool sendAnswer(int fd, bool admitted) {
    if (fd < 0) return false;
    const char answer = admitted ? kYes : kNo;
    return ::write(fd, &answer, 1) == 1;
}

}  // namespace loginphase

namespace {

bool sendAll(int fd, const char* bytes, size_t size) {
    // At most a few bytes: one write carries them whole.
    for (;;) {
        const ssize_t sent = ::write(fd, bytes, size);
        if (sent == static_cast<ssize_t>(size)) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

bool LoginPhaseReport::clientIs(const InetAddress& client) {
    if (!m_says) return true;
    loginphase::Message message;
    message.kind = loginphase::Message::Kind::Client;
    message.client = client;
    char bytes[loginphase::kMaxMessage];
    const size_t size = loginphase::encode(message, bytes);
    if (!sendAll(m_says.get(), bytes, size) || !m_hears) return false;
    char answer = 0;
    // An interrupted wait (the handshake alarm) or a listener gone: no yes.
    return ::read(m_hears.get(), &answer, 1) == 1 && answer == 'y';
}

void LoginPhaseReport::ended(LoginEnd end) {
    if (!m_says) return;
    loginphase::Message message;
    message.end = end;
    char bytes[loginphase::kMaxMessage];
    const size_t size = loginphase::encode(message, bytes);
    sendAll(m_says.get(), bytes, size);
    m_says.reset();
    m_hears.reset();
}
