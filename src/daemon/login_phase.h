// The line between a connection's process and the listener while the
// connection is in its login: a pipe from each process to the listener, and for
// a balancer's connection one back for the listener's answers.
// The process says who its client really is (when a balancer's PROXY header
// names one) and waits for the listener's yes or no, then says how its login
// ended and closes its end. A process that ends without saying has died.
#pragma once

#include <cstddef>
#include <optional>

#include "daemon/admission.h"
#include "util/inet_address.h"
#include "util/unique_fd.h"

namespace loginphase {

// A message from a connection's process: its client, or how its login ended.
struct Message {
    enum class Kind { Client, End } kind = Kind::End;
    InetAddress client;
    LoginEnd end = LoginEnd::Ended;
};
inline constexpr size_t kMaxMessage = 18;
// The bytes of a message, and the message in bytes (nothing when they make none).
size_t encode(const Message& message, char (&out)[kMaxMessage]);
std::optional<Message> decode(const char* data, size_t size);
// How many bytes the message beginning with `first` has.
size_t messageSize(char first);

// The ends of a new line, close-on-exec; the listener's are non-blocking. The
// answer pipe is made only when `answers` is asked for.
struct Ends {
    UniqueFd listenerReads;
    UniqueFd processWrites;
    UniqueFd listenerWrites;
    UniqueFd processReads;
};
// Nothing when the system has no descriptors to spare.
std::optional<Ends> open(bool answers);

// The listener's answer to a client's message.
bool sendAnswer(int fd, bool admitted);

}  // namespace loginphase

// The process's end. Without a line (a connection served outside a listener) every question is answered yes.
class LoginPhaseReport {
public:
    LoginPhaseReport() = default;
    LoginPhaseReport(UniqueFd says, UniqueFd hears) : m_says(std::move(says)), m_hears(std::move(hears)) {}

    // Tells the listener the connection's real client and waits for its answer
    // (the handshake alarm bounds the wait); false when the client is refused.
    bool clientIs(const InetAddress& client);
    // Tells the listener how the login ended and closes the line; only the first call says anything.
    void ended(LoginEnd end);

private:
    UniqueFd m_says;
    UniqueFd m_hears;
};
