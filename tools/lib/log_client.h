// Client side of the log monitor's protocol: length-prefixed messages, four
// opening messages, then one message per audit event.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kesu_client.h"

namespace kesu {

// The longest message a log monitor accepts; a longer one costs the connection.
constexpr size_t kMaxLogMessage = 16u * 1024 * 1024;

// A 4-byte length, most significant byte first, then the payload.
std::string frameLogMessage(std::string_view payload);

// The four opening messages: an opening text, the process ID, the process name
// and a second opening text. The service keeps the ID and the name only.
std::string logOpening(std::string_view processID, std::string_view processName);

// A connection to a log monitor that has sent its opening messages.
class LogClient {
public:
    // Connects to host:port and sends the opening with this process's ID. Throws ClientError.
    LogClient(const std::string& host, int port, std::string_view processName, int timeoutSeconds = 10);

    // Sends one audit event; false when the service is gone or the event is too long.
    bool sendEvent(std::string_view event);
    // Ends the connection and waits (within the time-out) for the service to end
    // its side: true when it closed in order, having read and taken every event
    // sent; false when it reset the connection (it refused the client or dropped
    // it) or did not answer in time.
    bool finish();
    Connection& connection() { return *m_connection; }

private:
    std::unique_ptr<Connection> m_connection;
};

}  // namespace kesu
