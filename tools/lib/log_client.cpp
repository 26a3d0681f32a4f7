/*
 * Turns texts into length-prefixed messages and sends them over a Connection. The constructor
 * sends the opening, sendEvent adds one message per event, and finish must come last because it
 * shuts the sending side.
 */
#include "log_client.h"

#include <unistd.h>

#include <cstdint>

namespace kesu {

std::string frameLogMessage(std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    // Shifting gives the same bytes on any host: the 10 bytes of "log client" get the prefix 00 00
    // 00 0A.
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(payload);
    return out;
}

std::string logOpening(std::string_view processID, std::string_view processName) {
    return frameLogMessage("log client") + frameLogMessage(processID) + frameLogMessage(processName) +
           frameLogMessage("ready");
}

LogClient::LogClient(const std::string& host, int port, std::string_view processName, int timeoutSeconds)
    : m_connection(std::make_unique<Connection>(host, port, timeoutSeconds)) {
    if (!m_connection->sendAll(logOpening(std::to_string(::getpid()), processName)))
        throw ClientError("the log monitor closed the connection");
}

bool LogClient::sendEvent(std::string_view event) {
    // Refused before a byte is sent, so the connection stays usable for the next event.
    if (event.size() > kMaxLogMessage) return false;
    return m_connection->sendAll(frameLogMessage(event));
}

bool LogClient::finish() {
    m_connection->shutdownWrite();
    // The monitor sends nothing; it closes once it has read up to our end.
    char ignored[256];
    for (;;) {
        const int n = m_connection->readSome(ignored, sizeof ignored);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

}  // namespace kesu
