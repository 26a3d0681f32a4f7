// The listener's side of admission. It holds each accepted connection, without
// a process, until the connection is readable (the client always speaks first),
// and closes one that says nothing within the handshake time; it decides on
// each connection when it is accepted and again when it has spoken, before a
// process is made for it; when a source with few processes in their login needs
// the room of one of a source that holds the most, it ends that process and
// makes the newcomer's once it is gone; it keeps one line to every connection process, and
// hears from those lines (the real client behind a balancer, whether a login
// may start an engine, how each login ended, or a silent death); it counts the
// engines started until each ends; it holds the penalties, keeps the shared
// figures, and writes the service-log lines about refusals once per source and
// interval instead of once per connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory_resource>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/admission.h"
#include "daemon/held_connections.h"
#include "daemon/listener_memory.h"
#include "daemon/login_phase.h"
#include "daemon/refusal_log.h"
#include "daemon/service_totals.h"
#include "util/inet_address.h"
#include "util/service_log.h"
#include "util/unique_fd.h"

class PendingLogins {
public:
    using Clock = HeldConnections::Clock;

    // Its tables in memory of its own for the connections `settings` allow (see listener_memory.h).
    PendingLogins(ServiceLog& log, LoginCounter& totals, const AdmissionSettings& settings = {});
    PendingLogins(const PendingLogins&) = delete;
    PendingLogins& operator=(const PendingLogins&) = delete;

    // The settings in force, the balancers whose connections name their client in
    // a PROXY header, and the handshake time (seconds, 0 for none) a connection has to speak.
    void configure(const AdmissionSettings& settings, const AddressList& proxyFrom, unsigned handshakeSeconds);
    // No more than `count` connections are held, whatever the settings say (the open-file limit).
    void limitHeld(size_t count);

    // A connection just accepted from `peer`: held until it speaks, or refused
    // (closed, counted and, once per source and interval, logged).
    void accepted(UniqueFd socket, const Endpoint& peer, Clock::time_point at, std::time_t now);
    // The held connections that have spoken and may have a process now, with
    // those whose room has been made since; those that ended without a byte, or
    // that the caps or a penalty refuse, are closed here, and the processes that
    // make room for others are ended.
    // Valid until the next call; in memory a connection process inherits, which it reads its own from.
    std::vector<HeldConnections::Held>& spoken(std::time_t now);
    // True when connections whose room has been made wait for `spoken`.
    bool roomMade() const { return !m_roomMade.empty(); }
    // Closes the held connections whose handshake time has run out.
    void expire(Clock::time_point at, std::time_t now);
    // Milliseconds until the next held connection's handshake time runs out (-1 for none).
    int nextExpiry(Clock::time_point at) const;

    // The new process of an admitted connection, and the listener's end of its line.
    void track(pid_t pid, UniqueFd line, const HeldConnections::Held& held);
    // A connection that was to have a process and got none.
    void notStarted(const HeldConnections::Held& held);

    // Readable when a line has something to say or an engine has ended; the listener waits on it.
    int readyFd() const { return m_epoll.get(); }
    // Readable when a held connection has spoken (or ended).
    int heldReadyFd() const { return m_held.readyFd(); }
    // Hears every line that has something to say, and every engine that has ended.
    void hear(std::time_t now);
    // Writes the summaries of intervals that have ended; returns the milliseconds
    // until the next one is due (-1 when none is).
    int summarise(std::time_t now);
    // Counts a failure of the accept loop (`kind`: a short name); true for the
    // first of its interval, which the caller writes; the rest are summed up later.
    bool failed(const std::string& kind, std::time_t now);

    // Rows for the status page: the counts in login, held and running, the refusals and the sources under a penalty.
    std::vector<std::pair<std::string, std::string>> statusRows(std::time_t now) const;

private:
    struct Process {
        pid_t pid = 0;
        UniqueFd line;
        LoginShares::Ticket ticket = 0;       // its place among the processes in their login
        std::string heard;                    // a message not yet whole
        UniqueFd received;                    // a descriptor that came over the line
        std::optional<InetAddress> client;    // whom penalties charge; none until a balancer's header names one
        std::optional<AddressBlock> counted;  // the source block it counts against
        bool balancer = false;                // its client is named by a PROXY header
        bool inLogin = true;                  // counted among the processes in their login
        bool ended = false;                   // it said how its login ended
        bool refused = false;                 // its client was refused after the PROXY header
        bool engineGranted = false;           // it may start an engine, which is counted from now
        bool engineRefused = false;           // the engine caps refused it
        std::optional<AddressBlock> engineCounted;
    };
    struct Engine {
        UniqueFd watch;
        std::optional<AddressBlock> counted;
    };
    void hearFrom(Process& process, std::time_t now);
    void clientNamed(Process& process, const InetAddress& client, std::time_t now);
    void engineWanted(Process& process, std::time_t now);
    void engineStarted(Process& process);
    void ended(Process& process, LoginEnd end, std::time_t now);
    void leaveLogin(Process& process);
    void forget(int fd);
    void engineEnded(int fd);
    void refused(const InetAddress& source, Refusal why, std::time_t now);
    void charge(const InetAddress& source, LoginEnd end, std::time_t now);
    void closeSilent(HeldConnections::Held& held, std::time_t now);
    // Room for a newcomer in place of a process: there now, made once the process has exited, or none.
    enum class Room { Free, Made, None };
    // Room for one more in place of the process `ticket`; `ending` is set to the key of a process being ended.
    Room makeRoom(LoginShares::Ticket ticket, std::vector<HeldConnections::Held>& admitted, std::time_t now,
                  int* ending);
    static size_t memoryFor(const AdmissionSettings& settings);
    Room endProcess(int line, std::time_t now, int* ending);
    void gone(int fd);  // a process being ended has exited
    std::optional<InetAddress> sourceOf(const Endpoint& peer) const;
    void publish();

    ServiceLog& m_log;
    LoginCounter& m_totals;
    ListenerMemory m_memory;
    Admission m_admission;
    AddressList m_proxyFrom;
    Clock::duration m_handshake{};
    size_t m_heldLimit = ~size_t{0};
    size_t m_heldWanted = 0;
    UniqueFd m_epoll;
    HeldConnections m_held;
    std::pmr::unordered_map<int, Process> m_processes;  // by the listener's end of their line
    std::pmr::unordered_map<LoginShares::Ticket, int> m_inLogin;  // the processes in their login: their line by ticket
    // The processes being ended to make room, by their process descriptor: each counts
    // in its login until it is gone, and the connections admitted in its place wait for that.
    struct Ending {
        UniqueFd process;
        std::optional<AddressBlock> counted;
        LoginShares::Ticket ticket = 0;
        std::vector<HeldConnections::Held> waiting;
    };
    std::pmr::unordered_map<int, Ending> m_ending;
    std::pmr::vector<HeldConnections::Held> m_roomMade;  // whose room has been made, for the next `spoken`
    std::vector<HeldConnections::Held> m_admitted;       // what `spoken` hands out
    std::pmr::unordered_map<int, Engine> m_engines;      // by their process descriptor
    SummarisedLog m_refusals;
    SummarisedLog m_silent;
    SummarisedLog m_displaced;
    SummarisedLog m_failures{10, 64, "other failures"};
    std::minstd_rand m_random;
};
