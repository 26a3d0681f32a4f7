// The log monitor: its clients, their descriptors and the audit sink.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "logmon/lm_audit_file.h"
#include "net/csocket.h"
#include "net/http_request.h"
#include "util/unique_fd.h"

class lmLogSink;

// What one read step on a log client came to.
enum class lmReadResult {
    data,     // bytes arrived (and every message they completed was handled)
    request,  // an HTTP request (not a log client) has arrived whole: answer it and remove the client
    idle,     // nothing to read right now
    closed,   // end of stream or a read error: remove the client
    dropped,  // the peer broke the framing (see lmClient::dropReason): remove the client
};

// One log client connection: reassembles length-prefixed messages and hands
// the event data among them to the sink.
class lmClient {
public:
    // A peer announcing more than this is dropped rather than trusted with our memory.
    static constexpr std::uint32_t kMaxMessageLength = 16u * 1024 * 1024;
    // Upper bound of one read; every complete message in it is handled at once.
    static constexpr size_t kReadSize = 64 * 1024;

    // `maxMessage`: the longest message this client may announce (at most kMaxMessageLength).
    explicit lmClient(SOCKET clientSocket, std::uint32_t maxMessage = kMaxMessageLength);
    ~lmClient();
    lmClient(const lmClient&) = delete;
    lmClient& operator=(const lmClient&) = delete;

    // Exactly one read on the connection, then `consume` of what it brought.
    lmReadResult readFromClient(lmLogSink* logSink);

    // Feeds bytes as they came off the wire; false when the peer broke the
    // framing, after which the client must be dropped.
    bool consume(const char* data, size_t len, lmLogSink* logSink);

    SOCKET getSocket();
    // Through its four opening messages (a log client; a scraper never is, it is answered and removed).
    bool opened() const { return !m_http && m_messageCount >= 4; }
    // The connection is to end with a reset rather than an orderly close: the
    // peer learns that what it sent was not all taken.
    void abortOnClose() { m_abort = true; }
    // An HTTP client (a metrics scraper): its first four bytes were "GET ", which
    // as a message length would exceed kMaxMessageLength, so no log client sends them.
    bool isHttp() const { return m_http; }
    // The request's first line, once readFromClient has said `request`.
    const std::string& requestLine() const { return m_requestLine; }
    // Sends an HTTP client its answer; the caller removes the client afterwards.
    void answer(const std::string& response);
    const std::string& getProcessID() const { return m_processID; }
    const std::string& getProcessName() const { return m_processName; }
    const std::string& dropReason() const { return m_dropReason; }
    int getMessageCount() const { return m_messageCount; }
    // Bytes of the unfinished message held in memory (a partial header included),
    // and how many of its bytes are still to come (0 while its header is incomplete).
    size_t heldBytes() const { return m_waitingForHeader ? m_offset : m_buffer.size(); }
    size_t missingBytes() const { return m_waitingForHeader ? 0 : m_bytesRemaining; }

private:
    void handleCompleteMessage(const char* msg, size_t len, lmLogSink* logSink);
    // Takes bytes of an HTTP request; false when it grows beyond what a request may be.
    bool consumeRequest(const char* data, size_t len);

    CSocket m_conn;
    std::uint32_t m_maxMessage;
    std::uint32_t m_bytesRemaining = 0;  // payload bytes still to come
    size_t m_offset = 0;                 // header bytes received so far
    unsigned char m_header[4] = {};
    std::vector<char> m_buffer;  // a payload that spans reads
    bool m_waitingForHeader = true;
    std::string m_processID;
    std::string m_processName;
    int m_messageCount = 0;
    std::string m_dropReason;
    bool m_firstHeader = true;
    bool m_http = false;
    bool m_requestComplete = false;
    std::string m_requestLine;
    size_t m_requestBytes = 0;
    HeaderEnd m_headerEnd;
    bool m_abort = false;
};

// The watched descriptors: the listening socket (no client) and every client,
// registered with one epoll instance so any number of clients can be served.
class lmSocketMap {
public:
    explicit lmSocketMap(SOCKET listenerSocket);
    ~lmSocketMap();
    lmSocketMap(const lmSocketMap&) = delete;
    lmSocketMap& operator=(const lmSocketMap&) = delete;

    // Takes ownership of `client`; a null client marks the listening socket.
    void add(SOCKET socket, std::unique_ptr<lmClient> client);
    // Stops watching the client's descriptor and destroys the client.
    void remove(lmClient* client);
    lmClient* operator[](SOCKET socket) const;

    size_t size() const { return m_map.size(); }
    std::vector<lmClient*> clients() const;

    // Stops or resumes reporting the listening socket (after running out of descriptors).
    void watchListener(bool on);
    bool listenerWatched() const { return m_listenerWatched; }
    // Stops or resumes reporting a client's descriptor (while the monitor holds too much of its message);
    // false, with errno set, when the system refuses.
    bool watchClient(SOCKET socket, bool on);

    // epoll_pwait over every watched descriptor; the result is that of epoll_pwait.
    int wait(epoll_event* events, int maxEvents, int timeoutMs, const sigset_t* waitMask);

private:
    void watch(SOCKET socket);

    UniqueFd m_epoll;
    SOCKET m_listener;
    bool m_listenerWatched = false;
    std::map<SOCKET, std::unique_ptr<lmClient>> m_map;
};

// The audit sink: the events of every client, in the order they came, into the
// audit files (lm_audit_file.h), which it moves on from by size and interval.
//
// Events that cannot be written, while no file can be opened (a missing or
// unwritable directory, a constant name another user planted) or after a write
// to the file failed (a full disk), are held in memory, in order, and written as
// soon as that works again: the log monitor retries every second. Past kMaxHeld
// bytes further events are lost, and the loss is reported with its count. An
// event counts as written only once its bytes are in the file.
class lmLogSink {
public:
    using Reporter = std::function<void(const std::string&)>;

    // Event data is gathered up to this size before it is written.
    static constexpr size_t kBufferSize = 1024 * 1024;
    // What may wait for a file in memory: one message of the largest size a client may send.
    static constexpr size_t kMaxHeld = 16 * 1024 * 1024;

    // Opens the first file; throws Error for a name pattern that is empty or cannot be expanded.
    static std::unique_ptr<lmLogSink> createNewSink(const AuditSinkSettings& settings, Reporter reporter = {});

    // `reporter` receives one line for the service log whenever a file cannot be
    // opened or written and whenever events are held back or lost.
    explicit lmLogSink(const AuditSinkSettings& settings, Reporter reporter = {});
    ~lmLogSink();
    lmLogSink(const lmLogSink&) = delete;
    lmLogSink& operator=(const lmLogSink&) = delete;

    void addData(const void* data, size_t len);
    // Moves on to the next file of the pattern (or starts a constant name over); the file written now.
    const std::string& forceRotate();
    // Moves on once the interval has passed; the file written now.
    const std::string& clockTick();
    time_t getClockTickInterval() const { return m_maxAge; }
    time_t getNextRotateTime() const { return m_nextRotateTime; }
    // Closes the current file for good; events that still cannot be written are lost then, and reported.
    void forceShutdown();
    // True while events wait for a file to open or for a failed write to work again.
    bool needsRetry() const { return !m_shutDown && (!m_file.isOpen() || m_file.writeFailed() || !m_held.empty()); }
    // Tries again what needsRetry waits for: opening a file from the pattern, or
    // writing the held events (one write each, so that what room there is takes
    // whole events). True when nothing waits any more.
    bool retry();

    // The current audit file, or while none is open the name last tried (the status file shows it).
    const std::string& getLogName() const { return m_file.name(); }
    bool isOpen() const { return m_file.isOpen(); }
    // Events held in memory because they could not be written, and events lost since the start.
    size_t heldEvents() const { return m_held.size(); }
    std::uint64_t lostEvents() const { return m_lostEvents; }
    // Since the start: events written to an audit file, bytes written to audit
    // files, moves from one open audit file to the next, and failed writes.
    std::uint64_t eventsWritten() const { return m_eventsWritten; }
    std::uint64_t bytesWritten() const { return m_file.bytesWritten(); }
    std::uint64_t rotations() const { return m_file.rotations(); }
    std::uint64_t writeErrors() const { return m_file.writeErrors(); }

    // Writes the buffered event data; false if the write failed (its events are then held).
    bool flush();
    bool hasPendingData() const { return !m_pending.empty(); }

private:
    bool take(std::string_view event, size_t queued);
    bool hold(std::string_view event);
    void writeHeld(bool oneByOne = false);
    void openFailed(const std::string& text);
    void report(const std::string& text);

    Reporter m_report;
    lmAuditFile m_file;
    time_t m_maxAge;
    std::uint64_t m_maxSize;
    time_t m_nextRotateTime = 0;
    std::uint64_t m_curLogSize = 0;  // event bytes taken for the current file
    unsigned int m_sequenceNumber = 0;
    std::string m_pending;  // expanded event data not yet written
    // The events in m_pending: where each ends there, and as received those whose
    // macros were expanded (by their place among them; the others are as received).
    std::vector<size_t> m_bufferedEnds;
    std::vector<std::pair<size_t, std::string>> m_bufferedReceived;
    unsigned int m_bufferedNumbers = 0;  // sequence numbers they were given
    std::deque<std::string> m_held;  // events, as received, that could not be written yet
    size_t m_heldBytes = 0;
    bool m_writingHeld = false;
    std::uint64_t m_lostEvents = 0;
    std::uint64_t m_lostUnreported = 0;  // lost since the loss was last reported
    std::uint64_t m_eventsWritten = 0;
    std::string m_openFailure;  // the failure last reported; cleared once a file opens
    bool m_shutDown = false;
};
