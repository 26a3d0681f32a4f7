// Framing of one log client connection: 4-byte big-endian length, then the payload.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "logmon/logmon.h"
#include "net/client_socket.h"

namespace {

// One scratch buffer serves every client: the monitor is single-threaded and a
// read's bytes are consumed before the next read.
char g_readBuffer[lmClient::kReadSize];

// A payload this large is not kept around in the client's buffer afterwards.
constexpr size_t kKeepCapacity = 1024 * 1024;

}  // namespace

lmClient::lmClient(SOCKET clientSocket, std::uint32_t maxMessage)
    : m_conn(clientSocket), m_maxMessage(std::min(maxMessage, kMaxMessageLength)) {}

lmClient::~lmClient() {
    // No orderly end first when the close is to be a reset.
    if (m_abort)
        resetOnClose(m_conn.getSocket());
    else
        m_conn.Shutdown();
    m_conn.Close();
}

SOCKET lmClient::getSocket() { return m_conn.getSocket(); }

lmReadResult lmClient::readFromClient(lmLogSink* logSink) {
    int got = m_conn.Read(g_readBuffer, sizeof g_readBuffer);
    if (got == 0) return lmReadResult::closed;
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return lmReadResult::idle;
        return lmReadResult::closed;
    }
    if (!consume(g_readBuffer, static_cast<size_t>(got), logSink)) return lmReadResult::dropped;
    return m_requestComplete ? lmReadResult::request : lmReadResult::data;
}

void lmClient::answer(const std::string& response) { m_conn.Write(response); }

bool lmClient::consumeRequest(const char* data, size_t len) {
    for (size_t i = 0; i < len && !m_requestComplete; ++i) {
        if (++m_requestBytes > kMaxRequestLine + kMaxRequestHeaders) {
            m_dropReason = "HTTP request too long";
            return false;
        }
        const char c = data[i];
        if (m_requestLine.back() != '\n') {
            if (m_requestLine.size() >= kMaxRequestLine) {
                m_dropReason = "HTTP request line too long";
                return false;
            }
            m_requestLine.push_back(c);
        } else if (m_headerEnd.feed(c)) {
            // The request is whole: what follows it is never read.
            m_requestComplete = true;
            m_requestLine.pop_back();
            if (!m_requestLine.empty() && m_requestLine.back() == '\r') m_requestLine.pop_back();
        }
    }
    return true;
}

bool lmClient::consume(const char* data, size_t len, lmLogSink* logSink) {
    while (len > 0) {
        if (m_http) return consumeRequest(data, len);
        if (m_waitingForHeader) {
            size_t take = std::min(sizeof m_header - m_offset, len);
            std::memcpy(m_header + m_offset, data, take);
            m_offset += take;
            data += take;
            len -= take;
            if (m_offset < sizeof m_header) break;
            m_offset = 0;
            // Read as a message length, "GET " and "HEAD" are over a gigabyte: no log client sends them.
            if (std::exchange(m_firstHeader, false) && (std::memcmp(m_header, "GET ", sizeof m_header) == 0 ||
                                                        std::memcmp(m_header, "HEAD", sizeof m_header) == 0)) {
                m_http = true;
                m_requestLine.assign(reinterpret_cast<const char*>(m_header), sizeof m_header);
                continue;
            }
            std::uint32_t length = (std::uint32_t{m_header[0]} << 24) | (std::uint32_t{m_header[1]} << 16) |
                                   (std::uint32_t{m_header[2]} << 8) | std::uint32_t{m_header[3]};
            if (length == 0) continue;  // an empty message is skipped and takes no role
            if (length > m_maxMessage) {
                m_dropReason = "message length " + std::to_string(length) + " exceeds " +
                               std::to_string(m_maxMessage) + " bytes";
                return false;
            }
            m_bytesRemaining = length;
            m_waitingForHeader = false;
            continue;
        }
        if (m_buffer.empty() && len >= m_bytesRemaining) {
            // The whole payload is in this read: hand it on without copying.
            size_t n = m_bytesRemaining;
            m_bytesRemaining = 0;
            m_waitingForHeader = true;
            handleCompleteMessage(data, n, logSink);
            data += n;
            len -= n;
            continue;
        }
        // Holds what actually arrives, never what was merely announced: the room
        // is reserved once, untouched (so not resident) until bytes fill it, and
        // the message is never copied to a larger block on the way.
        size_t take = std::min<size_t>(m_bytesRemaining, len);
        if (m_buffer.empty()) m_buffer.reserve(m_bytesRemaining);
        m_buffer.insert(m_buffer.end(), data, data + take);
        m_bytesRemaining -= static_cast<std::uint32_t>(take);
        data += take;
        len -= take;
        if (m_bytesRemaining == 0) {
            m_waitingForHeader = true;
            handleCompleteMessage(m_buffer.data(), m_buffer.size(), logSink);
            if (m_buffer.capacity() > kKeepCapacity)
                std::vector<char>().swap(m_buffer);
            else
                m_buffer.clear();
        }
    }
    return true;
}

void lmClient::handleCompleteMessage(const char* msg, size_t len, lmLogSink* logSink) {
    switch (m_messageCount) {
        case 0:
        case 3:
            break;  // opening messages carry nothing we keep
        case 1:
            m_processID.assign(msg, len);
            break;
        case 2:
            m_processName.assign(msg, len);
            break;
        default:
            if (logSink) logSink->addData(msg, len);
            break;
    }
    if (m_messageCount < INT_MAX) ++m_messageCount;
}
