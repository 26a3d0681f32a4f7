// The listener's side of admission: it decides on each accepted connection
// before a process is made for it, keeps one line to every connection process
// still in its login, hears from those lines (the real client behind a
// balancer, how each login ended, or a silent death), holds the penalties,
// keeps the shared figures, and writes the service-log lines about refusals
// once per source and interval instead of once per connection.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/admission.h"
#include "daemon/login_phase.h"
#include "daemon/refusal_log.h"
#include "daemon/service_totals.h"
#include "util/inet_address.h"
#include "util/service_log.h"
#include "util/unique_fd.h"

class PendingLogins {
public:
    PendingLogins(ServiceLog& log, LoginCounter& totals);
    PendingLogins(const PendingLogins&) = delete;
    PendingLogins& operator=(const PendingLogins&) = delete;

    // The settings in force and the balancers whose connections name their client in a PROXY header.
    void configure(const AdmissionSettings& settings, const AddressList& proxyFrom);

    // A connection just accepted from `peer`: true when it may have a process;
    // a refused one is counted and (once per source and interval) logged.
    bool admit(const Endpoint& peer, std::time_t now);
    // True when a connection from `peer` will name its client (a balancer's), so its line needs answers.
    bool namesItsClient(const Endpoint& peer) const { return m_proxyFrom.contains(peer.address); }
    // The new process of an admitted connection, and the listener's ends of its line.
    void track(pid_t pid, loginphase::Ends line, const Endpoint& peer);
    // In a new connection process: the lines to the other processes are none of its business.
    void closeLines();

    // Readable when a line has something to say; the listener waits on it.
    int readyFd() const { return m_epoll.get(); }
    // Hears every line that has something to say.
    void hear(std::time_t now);
    // Writes the summaries of intervals that have ended; returns the milliseconds
    // until the next one is due (-1 when none is).
    int summarise(std::time_t now);
    // Counts a failure of the accept loop (`kind`: a short name); true for the
    // first of its interval, which the caller writes; the rest are summed up later.
    bool failed(const std::string& kind, std::time_t now);

    const Admission& admission() const { return m_admission; }
    // Rows for the status page: the count in login, the refusals and the sources under a penalty.
    std::vector<std::pair<std::string, std::string>> statusRows(std::time_t now) const;

private:
    struct Process {
        pid_t pid = 0;
        UniqueFd line;     // what the process says
        UniqueFd answers;  // what the listener answers (a balancer's connection only)
        std::string heard; // a message not yet whole
        std::optional<InetAddress> client;     // whom penalties charge; none until a balancer's header names one
        std::optional<AddressBlock> counted;   // the source block it counts against
        bool ended = false;                    // it said how its login ended
        bool refused = false;                  // its client was refused after the PROXY header
    };
    void hearFrom(Process& process, std::time_t now);
    void clientNamed(Process& process, const InetAddress& client, std::time_t now);
    void ended(Process& process, LoginEnd end, std::time_t now);
    void forget(int fd);
    void refused(const InetAddress& source, Refusal why, std::time_t now);
    void publish();

    ServiceLog& m_log;
    LoginCounter& m_totals;
    Admission m_admission;
    AddressList m_proxyFrom;
    UniqueFd m_epoll;
    std::unordered_map<int, Process> m_processes;  // by the listener's end of their line
    SummarisedLog m_refusals;
    SummarisedLog m_failures{10, 64, "other failures"};
    std::minstd_rand m_random;
};
