// The line between a connection's process and the listener while the
// connection is in its login, and on while its engine runs: one socket pair per
// connection process. The process says who its client really is (when a
// balancer's PROXY header names one) and waits for the listener's yes or no;
// asks whether it may start an engine and waits again; says how its login
// ended; and at the engine's start hands the listener a descriptor that tells
// when the engine ends, then closes its end. A process that ends without
// saying how its login ended has died.
#pragma once

#include <cstddef>
#include <optional>

#include "daemon/admission.h"
#include "util/inet_address.h"
#include "util/unique_fd.h"

namespace loginphase {

// A message from a connection's process: its client, the question whether it
// may start an engine, how its login ended, or its engine's start.
struct Message {
    enum class Kind { Client, EngineWanted, End, EngineStarted } kind = Kind::End;
    InetAddress client;
    LoginEnd end = LoginEnd::Ended;
};
inline constexpr size_t kMaxMessage = 18;
// The bytes of a message, and the message in bytes (nothing when they make none).
size_t encode(const Message& message, char (&out)[kMaxMessage]);
std::optional<Message> decode(const char* data, size_t size);
// How many bytes the message beginning with `first` has.
size_t messageSize(char first);

// The ends of a new line, close-on-exec; the listener uses its own only with MSG_DONTWAIT.
struct Ends {
    UniqueFd listenerEnd;
    UniqueFd processEnd;
};
// Nothing when the system has no descriptors to spare.
std::optional<Ends> open();

// The listener's answer to a question.
bool sendAnswer(int fd, bool yes);

// One read from the listener's end: the bytes, and a descriptor that came with them (if any).
struct Received {
    ssize_t size = 0;  // as read(2): -1 with errno, 0 at the end
    UniqueFd descriptor;
};
Received receive(int fd, char* bytes, size_t capacity);

}  // namespace loginphase

// The process's end. Without a line (a connection served outside a listener) every question is answered yes.
class LoginPhaseReport {
public:
    LoginPhaseReport() = default;
    explicit LoginPhaseReport(UniqueFd line) : m_line(std::move(line)) {}

    // Tells the listener the connection's real client and waits for its answer
    // (the handshake alarm bounds the wait); false when the client is refused.
    bool clientIs(const InetAddress& client);
    // Asks the listener for an engine (the caps on running engines); false when
    // refused, or when the handshake alarm interrupts the wait.
    bool mayStartEngine();
    // Tells the listener how the login ended; only the first call says anything.
    // Any end but a login keeps the line no longer.
    void ended(LoginEnd end);
    // The engine has started: `watch` (a process descriptor of the engine, or none)
    // goes to the listener, which counts the engine until it ends; the line closes.
    void engineStarted(UniqueFd watch);
    // The line closes without more to say (an engine that did not start).
    void close() { m_line.reset(); }

private:
    enum class Answer { Yes, No, None, Gone };
    Answer ask(const loginphase::Message& message);
    UniqueFd m_line;
    bool m_ended = false;
};
