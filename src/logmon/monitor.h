// The log monitor: one loop over the listening socket and every log client,
// writing their events to the audit sink.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "config/settings.h"
#include "logmon/buffer_budget.h"
#include "logmon/interval_note.h"
#include "logmon/logmon.h"
#include "util/inet_address.h"
#include "util/service_log.h"
#include "util/service_requests.h"
#include "util/wake_up.h"

class lmMonitor {
public:
    // What the monitor asks of the service that runs it.
    struct Hooks {
        std::function<void()> serving;        // the loop is set up: the first status file, streams let go
        std::function<void()> writeStatus;    // a status request (SIGINT) arrived
        std::function<void(const std::string& component, const std::string& text)> warn;
        std::function<void(const char* what, int err)> error;  // the service's error handler
        std::function<void(const std::string& line)> reopened;  // a SIGHUP was answered; what the log says of it
        std::string serviceName;                                // as the metrics name the service
    };

    // `listenerSocket` stays the caller's.
    lmMonitor(int listenerSocket, LogMonitorSettings settings, ServiceLog& log, ServiceRequests& requests, Hooks hooks);
    ~lmMonitor();
    lmMonitor(const lmMonitor&) = delete;
    lmMonitor& operator=(const lmMonitor&) = delete;

    // Opens the audit sink and serves until a shutdown request, after which every
    // client's pending messages are read and the audit file is closed. Throws
    // Error for settings that name no usable audit file and when waiting fails.
    void monitorLog();

    // The status file's lines on the audit file: the one written, or why there is
    // none, then how many events were written, are held and were lost; nothing
    // before the sink exists.
    bool hasSink() const { return static_cast<bool>(m_logSink); }
    std::string auditFileStatus() const;

private:
    using Clock = std::chrono::steady_clock;

    // The requests of the service's signals; false once a shutdown has been carried out.
    bool answerRequests();
    // What has fallen due by `wake`'s time (rotation by the clock, retries, the
    // flush of data waiting, the listener's rest, the budget, the opening time),
    // and when each is due next.
    void doDueWork(WakeUp& wake);
    Clock::time_point nextClockCheck() const;
    bool addLogClient();  // false when nothing more can be accepted now
    void serviceLogClients(const epoll_event* ready, int count);
    void serviceLogClient(lmClient* client);
    void drainLogClients();  // reads what every client has sent before a shutdown
    // An HTTP client: "forbidden" unless StatusPageFrom lets it see the figures, then the figures at
    // /metrics, else "not found".
    void answerRequest(lmClient* client);

    // False (and the connection reset) when MaxLogClients are connected, or PerSourceMaxLogClients from
    // its `source` (none for a peer that is not TCP).
    bool admitClient(int clientSocket, const std::optional<AddressBlock>& source);
    // A client taken in: counted against its source, and timed until it is through its opening.
    void clientAdded(int clientSocket, const std::optional<AddressBlock>& source);
    // Resets the clients that are not through their opening messages (or request) within the handshake time.
    void expireOpenings(std::chrono::steady_clock::time_point now);
    std::chrono::steady_clock::time_point nextOpeningDeadline() const;
    void afterRead(lmClient* client);
    void applyBudget();
    void removeClient(lmClient* client);

    int m_listenerSocket;
    // Bounds (monitor_limits.cpp): how many clients, from one source and in all, how long
    // a client has for its opening, and how much of their unfinished messages may be held.
    LogMonitorSettings m_settings;
    ServiceLog& m_log;
    ServiceRequests& m_requests;
    Hooks m_hooks;
    // The sink outlives the clients, which hand it their events until they go.
    std::unique_ptr<lmLogSink> m_logSink;
    std::unique_ptr<lmSocketMap> m_socketMap;
    struct ClientSource {
        std::optional<AddressBlock> block;
        std::chrono::steady_clock::time_point acceptedAt;
    };
    std::unordered_map<int, ClientSource> m_sources;  // by descriptor
    std::unordered_map<AddressBlock, unsigned, SourceBlockHash> m_perSource;
    std::deque<std::pair<int, std::chrono::steady_clock::time_point>> m_opening;  // accept order
    lmIntervalNote m_sourceRefusals;
    lmIntervalNote m_openingDrops;
    std::unique_ptr<lmBufferBudget> m_budget;
    struct Timers {
        Clock::time_point clockCheck = Clock::time_point::max();       // interval rotation
        Clock::time_point pendingSince = Clock::time_point::max();     // the oldest data not yet written
        Clock::time_point listenerResumes = Clock::time_point::max();  // after running out of descriptors
        Clock::time_point openRetry = Clock::time_point::max();        // a file to open or write again
    } m_timers;
    lmIntervalNote m_refusals;
    lmIntervalNote m_pauses;
    lmIntervalNote m_budgetDrops;
    bool m_pauseLogged = false;  // the current pause was logged, so its end is too
    std::time_t m_started = 0;
};
