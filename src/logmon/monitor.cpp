// The log monitor's loop: one process serving the listener and every log client.
//
// When audit data reaches the file: event data is gathered in the sink's buffer
// and written when the buffer fills, at every rotation and at shutdown, as soon
// as a pass finds no client with more to read (the service is idle), and at the
// latest about one second after the oldest unwritten byte arrived. A reader of
// the file therefore sees each event within about a second, while a busy
// service still writes in large blocks.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "logmon/lm_metrics.h"
#include "logmon/monitor.h"
#include "net/client_socket.h"
#include "net/peer_address.h"
#include "net/status_access.h"
#include "util/error.h"
#include "util/file_limit.h"
#include "util/http_response.h"
#include "util/inet_address.h"
#include "util/metrics_text.h"
#include "util/process_title.h"
#include "util/service_signals.h"
#include "util/wake_up.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFlushDelay = std::chrono::seconds(1);
// The loop wakes at least this often, whatever else falls due.
constexpr auto kLongestWait = std::chrono::seconds(60);
// After running out of descriptors the listener rests this long instead of spinning.
constexpr auto kAcceptPause = std::chrono::seconds(1);
constexpr auto kOpenRetry = std::chrono::seconds(1);
constexpr int kMaxEvents = 256;
// Bounds the reads of one client while draining for a shutdown (16 MiB at most).
constexpr int kMaxDrainReads = 256;
constexpr int kMaxDrainAccepts = 4096;

}  // namespace

lmMonitor::lmMonitor(int listenerSocket, LogMonitorSettings settings, ServiceLog& log, ServiceRequests& requests,
                     Hooks hooks)
    : m_listenerSocket(listenerSocket),
      m_settings(std::move(settings)),
      m_log(log),
      m_requests(requests),
      m_hooks(std::move(hooks)) {}

lmMonitor::~lmMonitor() = default;

std::string lmMonitor::auditFileStatus() const {
    if (!m_logSink) return {};
    const lmLogSink& sink = *m_logSink;
    std::string file;
    if (sink.isOpen()) {
        file = "Logging to " + sink.getLogName();
    } else {
        const std::string& tried = sink.getLogName();
        file = (tried.empty() ? std::string("Not logging - no audit file open")
                              : "Not logging - can't open audit file " + tried) +
               "; " + std::to_string(sink.heldEvents()) + " events held, " + std::to_string(sink.lostEvents()) +
               " lost";
    }
    return file + "\nAudit events: " + std::to_string(sink.eventsWritten()) + " written, " +
           std::to_string(sink.heldEvents()) + " held, " + std::to_string(sink.lostEvents()) + " lost";
}

void lmMonitor::monitorLog() {
    m_log.write("monitorLog - starting");
    m_started = std::time(nullptr);
    const ServiceSignalMask signals;
    // Many clients need many descriptors: all the system allows this process.
    (void)raiseFileLimit(0);

    m_logSink = lmLogSink::createNewSink(m_settings.sink,
                                         [this](const std::string& text) { m_hooks.warn("lmLogSink", text); });
    // An accept must never block the loop when a pending connection vanished.
    if (!setNonBlocking(m_listenerSocket))
        throw Error(std::string("Can't make the listener non-blocking: ") + std::strerror(errno));
    m_socketMap = std::make_unique<lmSocketMap>(m_listenerSocket);
    m_budget = std::make_unique<lmBufferBudget>(m_settings.maxBuffered, lmClient::kMaxMessageLength);
    m_hooks.serving();

    m_timers = Timers{};
    m_timers.clockCheck = nextClockCheck();
    epoll_event ready[kMaxEvents];

    for (;;) {
        if (!answerRequests()) return;
        WakeUp wake(Clock::now(), kLongestWait);
        doDueWork(wake);
        // With data waiting to be written, only look whether anything is ready:
        // if nothing is, the service is idle and the data goes out now.
        const int timeout = m_logSink->hasPendingData() ? 0 : wake.milliseconds();
        int count = m_socketMap->wait(ready, kMaxEvents, timeout, signals.waitMask());
        if (count < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            m_log.write("monitorLog - select() failed");
            throw Error(std::string("select() failed ") + std::strerror(err));
        }
        if (count == 0) {
            if (m_logSink->hasPendingData()) m_logSink->flush();
            continue;
        }
        serviceLogClients(ready, count);
        if (!m_socketMap->listenerWatched() && m_timers.listenerResumes == Clock::time_point::max())
            m_timers.listenerResumes = Clock::now() + kAcceptPause;
    }
}

// The clock is checked every minute, or right after the next interval rotation
// falls due, also while clients keep the loop busy.
lmMonitor::Clock::time_point lmMonitor::nextClockCheck() const {
    time_t wait = 60;
    if (m_logSink->getClockTickInterval() > 0)
        wait = std::clamp<time_t>(m_logSink->getNextRotateTime() + 1 - std::time(nullptr), 1, 60);
    return Clock::now() + std::chrono::seconds(wait);
}

bool lmMonitor::answerRequests() {
    // A log monitor answers SIGHUP as log daemons do: it reopens its audit
    // file, which for a monitor means the next file of its pattern.
    if (m_requests.rotateLog || m_requests.reload) {
        const bool hungUp = m_requests.reload;
        m_requests.rotateLog = 0;
        m_requests.reload = 0;
        m_logSink->forceRotate();
        m_timers.pendingSince = Clock::time_point::max();
        if (hungUp && m_hooks.reopened) m_hooks.reopened("reload complete - a log monitor starts its next audit file");
    }
    if (m_requests.status) {
        m_requests.status = 0;
        m_logSink->flush();  // the figures then count every event received as written, held or lost
        m_hooks.writeStatus();
    }
    if (!m_requests.shutdown) return true;
    drainLogClients();
    m_logSink->forceShutdown();
    m_log.write("monitorLog - shut down");
    return false;
}

void lmMonitor::doDueWork(WakeUp& wake) {
    const Clock::time_point now = wake.now();
    if (wake.reached(m_timers.listenerResumes)) {
        m_socketMap->watchListener(true);
        m_timers.listenerResumes = Clock::time_point::max();
    }
    if (wake.reached(m_budget->nextDeadline())) applyBudget();
    expireOpenings(now);
    if (wake.reached(m_timers.clockCheck)) {
        m_logSink->clockTick();
        m_timers.clockCheck = nextClockCheck();
    }
    // Events wait in memory while no audit file can be opened or written: try again every second.
    if (!m_logSink->needsRetry()) {
        m_timers.openRetry = Clock::time_point::max();
    } else if (m_timers.openRetry == Clock::time_point::max()) {
        m_timers.openRetry = now + kOpenRetry;
    } else if (wake.reached(m_timers.openRetry)) {
        m_timers.openRetry = m_logSink->retry() ? Clock::time_point::max() : now + kOpenRetry;
    }
    if (!m_logSink->hasPendingData()) {
        m_timers.pendingSince = Clock::time_point::max();
    } else if (m_timers.pendingSince == Clock::time_point::max()) {
        m_timers.pendingSince = now;
    } else if (now - m_timers.pendingSince >= kFlushDelay) {
        m_logSink->flush();
        m_timers.pendingSince = Clock::time_point::max();
    }
    for (Clock::time_point when : {m_timers.clockCheck, m_timers.listenerResumes, m_timers.openRetry,
                                   m_budget->nextDeadline(), nextOpeningDeadline()})
        wake.at(when);
}

void lmMonitor::serviceLogClients(const epoll_event* events, int count) {
    for (int i = 0; i < count; ++i) {
        SOCKET socket = events[i].data.fd;
        if (socket == m_listenerSocket) {
            serviceLogClient(nullptr);
        } else if (lmClient* client = (*m_socketMap)[socket]) {
            serviceLogClient(client);
        }
    }
}

void lmMonitor::serviceLogClient(lmClient* client) {
    if (!client) {
        addLogClient();
        return;
    }
    if (m_budget->paused(client->getSocket())) return;  // reported before it was paused in this pass
    switch (client->readFromClient(m_logSink.get())) {
        case lmReadResult::data:
            afterRead(client);
            break;
        case lmReadResult::idle:
            break;
        case lmReadResult::closed:
            removeClient(client);
            break;
        case lmReadResult::dropped:
            m_log.line() << "serviceLogClient - dropping client: " << client->dropReason();
            client->abortOnClose();
            removeClient(client);
            break;
        case lmReadResult::request:
            answerRequest(client);
            removeClient(client);
            break;
    }
}

void lmMonitor::answerRequest(lmClient* client) {
    const auto request = parseRequestLine(client->requestLine());
    // A health checker's HEAD gets the header of the GET's answer alone.
    const auto send = [&](const std::string& response) {
        client->answer(request && request->method == "HEAD" ? responseHead(response) : response);
    };
    // A viewer the figures are not for learns nothing, not even which paths exist.
    const std::optional<Endpoint> peer = peerEndpointOf(client->getSocket());
    if (!mayViewStatus(m_settings.viewers, peer ? std::optional(peer->address) : std::nullopt)) {
        m_log.line() << "answerRequest - HTTP request from " << (peer ? endpointText(*peer) : std::string("local"))
                     << " refused - not in StatusPageFrom";
        send(forbiddenResponse());
        return;
    }
    if (!request || !isMetricsPath(request->path)) {
        send(notFoundResponse());
        return;
    }
    std::uint64_t logClients = 0;
    for (lmClient* each : m_socketMap->clients())
        if (!each->isHttp()) ++logClients;
    m_logSink->flush();  // the figures then count every event received as written, held or lost
    send(metricsResponse(logMonitorMetrics(m_hooks.serviceName, m_started, logClients, *m_logSink)));
}

bool lmMonitor::addLogClient() {
    sockaddr_storage peerAddress{};
    socklen_t peerLength = sizeof peerAddress;
    SOCKET clientSocket = ::accept4(m_listenerSocket, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (clientSocket < 0) {
        int err = errno;
        // Gone before we took it, or nothing pending: nothing to report.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return false;
        m_hooks.error("accept failed to complete", err);
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // The connection stays pending: rest the listener instead of spinning on it.
            m_socketMap->watchListener(false);
        }
        return false;
    }
    const auto peer = endpointFrom(reinterpret_cast<const sockaddr*>(&peerAddress), peerLength);
    std::optional<AddressBlock> source;
    if (peer) source = sourceBlockOf(peer->address, m_settings.blockSize);
    if (!admitClient(clientSocket, source)) return true;
    m_log.write("addLogClient - connected to client");
    if (peer) m_log.line() << "connection from " << endpointText(*peer);
    configureClientSocket(m_settings.socket, clientSocket);
    setProcessTitle("adding client");
    try {
        m_socketMap->add(clientSocket, std::make_unique<lmClient>(clientSocket, m_budget->maxMessage()));
        clientAdded(clientSocket, source);
    } catch (const std::exception& e) {
        m_log.line() << "addLogClient - client dropped: " << e.what();
    }
    setProcessTitle("waiting for new client");
    return true;
}

void lmMonitor::drainLogClients() {
    // Connections still queued on the listener have sent their messages too.
    for (int i = 0; i < kMaxDrainAccepts && m_socketMap->listenerWatched(); ++i)
        if (!addLogClient()) break;
    for (lmClient* client : m_socketMap->clients()) {
        for (int i = 0; i < kMaxDrainReads; ++i) {
            lmReadResult result = client->readFromClient(m_logSink.get());
            if (result == lmReadResult::data) continue;
            if (result == lmReadResult::dropped) {
                m_log.line() << "serviceLogClient - dropping client: " << client->dropReason();
                client->abortOnClose();
            }
            break;
        }
        // What is still unfinished can never be completed now: let it go at once.
        removeClient(client);
    }
}
