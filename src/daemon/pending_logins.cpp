#include "daemon/pending_logins.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/listener_fds.h"
#include "util/error.h"

namespace {

std::string seconds(std::time_t count) { return std::to_string(count) + " s"; }

const char* endText(LoginEnd end) {
    switch (end) {
        case LoginEnd::AuthFailed: return "a failed authentication";
        case LoginEnd::TimedOut: return "a login abandoned at the handshake time-out";
        case LoginEnd::Died: return "a connection process that died";
        case LoginEnd::Ended: return "a connection that ended before authenticating";
        case LoginEnd::LoggedIn: break;
    }
    return "a login";
}

// The epoll set tells lines, engines and processes being ended apart by a tag beside the descriptor.
enum class Watch : std::uint64_t { Line = 0, Engine = 1, Ending = 2 };

std::uint64_t keyOf(int fd, Watch kind) {
    return static_cast<std::uint32_t>(fd) | (static_cast<std::uint64_t>(kind) << 32);
}
Watch kindOf(std::uint64_t key) { return static_cast<Watch>(key >> 32); }
int fdOf(std::uint64_t key) { return static_cast<int>(static_cast<std::uint32_t>(key)); }

// Adds `fd` to the set `epoll` under its kind; false when the system refuses.
bool watch(int epoll, int fd, Watch kind) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = keyOf(fd, kind);
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Copies of a watched descriptor live on in processes forked since: its watch
// must go by hand (which can fail only when it is gone already).
void unwatch(int epoll, int fd) { (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr); }

}  // namespace

size_t PendingLogins::memoryFor(const AdmissionSettings& settings) {
    // A held connection's slot, and for every process in its login (and as many
    // again past it, waiting for their engines) its entries and counts, with room to spare.
    constexpr size_t kPerHeld = 128, kPerProcess = 1024, kSpare = 4 << 20;
    return kSpare + kPerHeld * settings.maxHeld + 2 * kPerProcess * settings.maxStartups.full;
}

PendingLogins::PendingLogins(ServiceLog& log, LoginCounter& totals, const AdmissionSettings& settings)
    : m_log(log),
      m_totals(totals),
      m_memory(memoryFor(settings)),
      m_admission(AdmissionSettings{}, 16384, m_memory.resource()),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_held(m_memory.resource()),
      m_processes(m_memory.resource()),
      m_inLogin(m_memory.resource()),
      m_ending(m_memory.resource()),
      m_roomMade(m_memory.resource()),
      m_engines(m_memory.resource()),
      m_random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr))) {
    if (!m_epoll) throw Error(std::string("Can't watch connection processes: ") + std::strerror(errno));
    m_epoll = listenerfds::park(std::move(m_epoll));
}

void PendingLogins::configure(const AdmissionSettings& settings, const AddressList& proxyFrom,
                              unsigned handshakeSeconds) {
    m_admission.configure(settings);
    if (settings.summaryInterval > 0)
        for (SummarisedLog* log : {&m_refusals, &m_silent, &m_displaced, &m_failures}) log->setInterval(settings.summaryInterval);
    m_proxyFrom = proxyFrom;
    m_handshake = std::chrono::seconds(handshakeSeconds);
    m_heldWanted = settings.maxHeld;
    m_held.setCapacity(std::min(m_heldWanted, m_heldLimit));
}

void PendingLogins::limitHeld(size_t count) {
    m_heldLimit = count;
    m_held.setCapacity(std::min(m_heldWanted, m_heldLimit));
}

std::optional<InetAddress> PendingLogins::sourceOf(const Endpoint& peer) const {
    // A balancer's connection counts against its client once the header names one.
    if (m_proxyFrom.contains(peer.address)) return std::nullopt;
    return peer.address;
}

void PendingLogins::accepted(UniqueFd socket, const Endpoint& peer, Clock::time_point at, std::time_t now) {
    const std::optional<InetAddress> source = sourceOf(peer);
    Refusal why = source ? m_admission.admitSource(*source, now) : Refusal::None;
    if (why == Refusal::None && m_held.full()) why = Refusal::HeldCap;
    if (why != Refusal::None) {
        refused(peer.address, why, now);
        return;  // closed as `socket` goes
    }
    HeldConnections::Held held{listenerfds::park(std::move(socket)), peer, std::nullopt, at, false};
    if (source) held.counted = m_admission.attribute(*source);
    if (!m_held.hold(held)) {
        m_admission.detach(held.counted);
        if (failed("hold", now))
            m_log.line() << "handleClients - can't watch a connection, it is closed: " << std::strerror(errno);
        return;
    }
    publish();
}

std::vector<HeldConnections::Held>& PendingLogins::spoken(std::time_t now) {
    std::vector<HeldConnections::Held>& admitted = m_admitted;
    admitted.clear();
    for (HeldConnections::Held& held : m_roomMade) admitted.push_back(std::move(held));
    m_roomMade.clear();
    std::pmr::vector<HeldConnections::Held>& ready = m_held.takeReady();
    if (ready.empty()) return admitted;
    // Whatever a connection process said before these bytes arrived is heard first:
    // a client back at once after its failed login finds the penalty already charged.
    hear(now);
    admitted.reserve(admitted.size() + ready.size());
    for (HeldConnections::Held& held : ready) {
        const std::optional<InetAddress> source = sourceOf(held.peer);
        if (!held.spoke) {
            // Gone before a byte: nothing to serve, but it was a connection that never tried to log in.
            m_admission.detach(held.counted);
            if (source) charge(*source, LoginEnd::Ended, now);
            continue;
        }
        // Looked at again now: a penalty charged since the accept (the source's
        // last login just failed) holds, and the processes are counted as they are now.
        Refusal why = source && m_admission.underPenalty(*source, now) ? Refusal::Penalty : Refusal::None;
        Room room = Room::Free;
        int ending = -1;
        if (why == Refusal::None) {
            const Admission::Startup startup =
                m_admission.decideStartup(source, static_cast<unsigned>(m_random() % 100));
            why = startup.refusal;
            if (why == Refusal::None && startup.displaced) room = makeRoom(*startup.displaced, admitted, now, &ending);
            if (room == Room::None) why = Refusal::GlobalCap;
        }
        if (why != Refusal::None) {
            m_admission.detach(held.counted);
            refused(held.peer.address, why, now);
            continue;
        }
        if (room == Room::Made) {
            // Counted once the process it replaces is gone.
            m_ending.at(ending).waiting.push_back(std::move(held));
            continue;
        }
        held.login = m_admission.enterLogin(source);
        admitted.push_back(std::move(held));
    }
    ready.clear();  // closes the ones refused
    // Room made while this pass heard the lines.
    for (HeldConnections::Held& held : m_roomMade) admitted.push_back(std::move(held));
    m_roomMade.clear();
    publish();
    return admitted;
}

PendingLogins::Room PendingLogins::makeRoom(LoginShares::Ticket ticket, std::vector<HeldConnections::Held>& admitted,
                                            std::time_t now, int* ending) {
    if (const auto it = m_inLogin.find(ticket); it != m_inLogin.end()) return endProcess(it->second, now, ending);
    // Taken earlier in this pass: it has no process yet, and is closed instead of getting one.
    for (auto it = admitted.begin(); it != admitted.end(); ++it) {
        if (it->login != ticket) continue;
        m_admission.leave(it->counted, it->login);
        refused(it->peer.address, Refusal::Displaced, now);
        admitted.erase(it);
        return Room::Free;
    }
    return Room::None;
}

PendingLogins::Room PendingLogins::endProcess(int line, std::time_t now, int* ending) {
    const auto found = m_processes.find(line);
    if (found == m_processes.end()) return Room::None;
    const LoginShares::Ticket ticket = found->second.ticket;
    // Nothing waits for connection processes (the system reaps them), so a PID
    // may be another process's once its own has ended. The process descriptor is
    // taken first, and only then is the line heard: while the line is still open
    // the process lives, so the descriptor is its own.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, found->second.pid, 0)));
    hearFrom(found->second, now);
    const auto still = m_processes.find(line);
    // Its login ended meanwhile (or the process did): its room is free.
    if (still == m_processes.end() || still->second.ticket != ticket || !still->second.inLogin) return Room::Free;
    Process& victim = still->second;
    // A login granted its engine is accepted, past the point of ending it.
    if (victim.engineGranted || !process) return Room::None;
    // Watched until it has exited: it counts among the processes in their login until
    // then, so that they never outnumber the cap, and the one it makes room for waits.
    process = listenerfds::park(std::move(process));
    const int key = process.get();
    if (!watch(m_epoll.get(), key, Watch::Ending)) return Room::None;
    if (::syscall(SYS_pidfd_send_signal, key, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
        unwatch(m_epoll.get(), key);
        return Room::None;
    }
    // Refused, not ended by its client: nothing is charged, and its silent end is no death.
    victim.ended = true;
    victim.inLogin = false;
    m_inLogin.erase(ticket);
    m_admission.ending(ticket);
    m_ending.emplace(key, Ending{std::move(process), victim.counted, ticket, {}});
    victim.counted.reset();
    if (victim.client) refused(*victim.client, Refusal::Displaced, now);
    *ending = key;
    return Room::Made;
}

void PendingLogins::gone(int fd) {
    const auto it = m_ending.find(fd);
    if (it == m_ending.end()) return;
    unwatch(m_epoll.get(), fd);
    m_admission.leave(it->second.counted, it->second.ticket);
    for (HeldConnections::Held& held : it->second.waiting) {
        held.login = m_admission.enterLogin(sourceOf(held.peer));
        m_roomMade.push_back(std::move(held));
    }
    m_ending.erase(it);
    publish();
}

void PendingLogins::expire(Clock::time_point at, std::time_t now) {
    if (m_handshake == Clock::duration::zero()) return;
    std::pmr::vector<HeldConnections::Held>& expired = m_held.takeAcceptedBefore(at - m_handshake);
    for (HeldConnections::Held& held : expired) closeSilent(held, now);
    expired.clear();  // closes them
    // One whose room never came (the process it replaces lingers) is refused at its time.
    for (auto& [fd, ending] : m_ending) {
        std::vector<HeldConnections::Held>& waiting = ending.waiting;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->acceptedAt >= at - m_handshake) {
                ++it;
                continue;
            }
            m_admission.detach(it->counted);
            refused(it->peer.address, Refusal::GlobalCap, now);
            it = waiting.erase(it);
        }
    }
    publish();
}

int PendingLogins::nextExpiry(Clock::time_point at) const {
    std::optional<Clock::time_point> oldest = m_held.oldest();
    for (const auto& [fd, ending] : m_ending)
        for (const HeldConnections::Held& held : ending.waiting)
            if (!oldest || held.acceptedAt < *oldest) oldest = held.acceptedAt;
    if (m_handshake == Clock::duration::zero() || !oldest) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*oldest + m_handshake - at).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60 * 1000));
}

void PendingLogins::closeSilent(HeldConnections::Held& held, std::time_t now) {
    m_admission.detach(held.counted);
    m_totals.totals().silentClosed.fetch_add(1, std::memory_order_relaxed);
    const std::string kind = m_silent.kindFor(sourceText(m_admission.sourceOf(held.peer.address)));
    if (m_silent.note(kind, now))
        m_log.line() << "closed a silent connection from " << kind << " - nothing received within the handshake time ("
                     << seconds(std::chrono::duration_cast<std::chrono::seconds>(m_handshake).count())
                     << "); more from it are counted for " << seconds(m_silent.interval());
    if (const auto source = sourceOf(held.peer)) charge(*source, LoginEnd::TimedOut, now);
}

void PendingLogins::track(pid_t pid, UniqueFd line, const HeldConnections::Held& held) {
    line = listenerfds::park(std::move(line));
    const int fd = line.get();
    if (!watch(m_epoll.get(), fd, Watch::Line)) {
        // Unheard, so uncounted from now on: it still serves.
        m_admission.leave(held.counted, held.login);
        publish();
        return;
    }
    Process process;
    process.pid = pid;
    process.line = std::move(line);
    process.client = sourceOf(held.peer);
    process.balancer = !process.client;
    process.counted = held.counted;
    process.ticket = held.login;
    m_inLogin[held.login] = fd;
    m_processes.emplace(fd, std::move(process));
    publish();
}

void PendingLogins::notStarted(const HeldConnections::Held& held) {
    m_admission.leave(held.counted, held.login);
    publish();
}

void PendingLogins::hear(std::time_t now) {
    epoll_event events[64];
    for (;;) {
        const int ready = ::epoll_wait(m_epoll.get(), events, 64, 0);
        if (ready <= 0) return;
        // The lines first: a login's end said just before its engine ended is heard in order.
        for (int i = 0; i < ready; ++i) {
            if (kindOf(events[i].data.u64) != Watch::Line) continue;
            const auto it = m_processes.find(fdOf(events[i].data.u64));
            if (it != m_processes.end()) hearFrom(it->second, now);
        }
        for (int i = 0; i < ready; ++i) {
            if (kindOf(events[i].data.u64) == Watch::Engine) engineEnded(fdOf(events[i].data.u64));
            if (kindOf(events[i].data.u64) == Watch::Ending) gone(fdOf(events[i].data.u64));
        }
        if (ready < 64) return;
    }
}

void PendingLogins::hearFrom(Process& process, std::time_t now) {
    const int fd = process.line.get();
    for (;;) {
        char bytes[64];
        loginphase::Received got = loginphase::receive(fd, bytes, sizeof bytes);
        if (got.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got.size < 0 && errno == EINTR) continue;
        if (got.descriptor) process.received = std::move(got.descriptor);
        if (got.size <= 0) {
            // The line closed: the process is past its login, or dead when it never said so.
            forget(fd);
            return;
        }
        process.heard.append(bytes, static_cast<size_t>(got.size));
        while (!process.heard.empty()) {
            const size_t whole = loginphase::messageSize(process.heard[0]);
            if (process.heard.size() < whole) break;
            const auto message = loginphase::decode(process.heard.data(), whole);
            process.heard.erase(0, whole);
            if (!message) continue;
            switch (message->kind) {
                case loginphase::Message::Kind::Client: clientNamed(process, message->client, now); break;
                case loginphase::Message::Kind::EngineWanted: engineWanted(process, now); break;
                case loginphase::Message::Kind::EngineStarted: engineStarted(process); break;
                case loginphase::Message::Kind::End: ended(process, message->end, now); break;
            }
        }
    }
}

void PendingLogins::clientNamed(Process& process, const InetAddress& client, std::time_t now) {
    if (!process.balancer || process.client || !process.inLogin) {
        loginphase::sendAnswer(process.line.get(), false);
        return;
    }
    process.client = client;
    const Refusal why = m_admission.admitSource(client, now);
    if (why == Refusal::None) {
        process.counted = m_admission.attribute(client);
        m_admission.shareWith(process.ticket, client);
    } else {
        process.refused = true;
        refused(client, why, now);
    }
    loginphase::sendAnswer(process.line.get(), why == Refusal::None);
}

void PendingLogins::engineWanted(Process& process, std::time_t now) {
    Refusal why = process.engineGranted || process.ended ? Refusal::EngineCap : m_admission.admitEngine(process.client);
    if (why == Refusal::None) {
        process.engineGranted = true;
        process.engineCounted = m_admission.engineStarts(process.client);
    } else {
        process.engineRefused = true;
        if (process.client) refused(*process.client, why, now);
    }
    loginphase::sendAnswer(process.line.get(), why == Refusal::None);
    publish();
}

void PendingLogins::engineStarted(Process& process) {
    if (!process.engineGranted) return;
    UniqueFd engine = listenerfds::park(std::move(process.received));
    if (engine && watch(m_epoll.get(), engine.get(), Watch::Engine)) {
        const int fd = engine.get();
        m_engines.emplace(fd, Engine{std::move(engine), process.engineCounted});
        process.engineGranted = false;
        return;
    }
    // An engine that cannot be watched is counted no longer than its start.
    m_admission.engineEnds(process.engineCounted);
    process.engineGranted = false;
    publish();
}

void PendingLogins::engineEnded(int fd) {
    const auto it = m_engines.find(fd);
    if (it == m_engines.end()) return;
    unwatch(m_epoll.get(), fd);
    m_admission.engineEnds(it->second.counted);
    m_engines.erase(it);
    publish();
}

void PendingLogins::ended(Process& process, LoginEnd end, std::time_t now) {
    if (process.ended) return;
    process.ended = true;
    if (end == LoginEnd::Died && failed("died", now))
        m_log.line() << "handleClients - connection process " << process.pid << " died in its login";
    leaveLogin(process);
    // A client refused by a cap has been counted for that; it is not charged as well.
    if (process.refused || process.engineRefused || !process.client) return;
    charge(*process.client, end, now);
}

void PendingLogins::charge(const InetAddress& source, LoginEnd end, std::time_t now) {
    std::time_t until = 0;
    if (m_admission.charge(source, end, now, &until))
        m_log.line() << "penalty - " << sourceText(m_admission.sourceOf(source)) << " refused for "
                     << seconds(until - now) << " after " << endText(end);
    publish();
}

void PendingLogins::leaveLogin(Process& process) {
    if (!process.inLogin) return;
    process.inLogin = false;
    m_admission.leave(process.counted, process.ticket);
    m_inLogin.erase(process.ticket);
    process.counted.reset();
    publish();
}

void PendingLogins::forget(int fd) {
    const auto it = m_processes.find(fd);
    if (it == m_processes.end()) return;
    Process& process = it->second;
    if (!process.ended) ended(process, LoginEnd::Died, std::time(nullptr));
    // Granted an engine that never said it started: none runs.
    if (process.engineGranted) m_admission.engineEnds(process.engineCounted);
    unwatch(m_epoll.get(), fd);
    m_processes.erase(it);
    publish();
}

void PendingLogins::refused(const InetAddress& source, Refusal why, std::time_t now) {
    switch (why) {
        case Refusal::GlobalCap: m_totals.capRefused(CapRefusal::GlobalCap); break;
        case Refusal::SourceCap: m_totals.capRefused(CapRefusal::PerSourceCap); break;
        case Refusal::Penalty: m_totals.capRefused(CapRefusal::Penalty); break;
        case Refusal::HeldCap: m_totals.capRefused(CapRefusal::HeldCap); break;
        case Refusal::Displaced: m_totals.capRefused(CapRefusal::Displaced); break;
        case Refusal::EngineSourceCap:
        case Refusal::EngineCap:
        case Refusal::None: break;
    }
    if (why == Refusal::Displaced) {
        const std::string kind = m_displaced.kindFor(sourceText(m_admission.sourceOf(source)));
        if (m_displaced.note(kind, now))
            m_log.line() << "ended a connection in its login from " << kind << " - " << refusalText(why)
                         << "; more from it are counted for " << seconds(m_displaced.interval());
        return;
    }
    const bool engine = why == Refusal::EngineSourceCap || why == Refusal::EngineCap;
    const std::string kind = m_refusals.kindFor(sourceText(m_admission.sourceOf(source)));
    if (m_refusals.note(kind, now))
        m_log.line() << "refused " << (engine ? "a login" : "a connection") << " from " << kind << " - "
                     << refusalText(why) << "; more from it are counted for " << seconds(m_refusals.interval());
}

bool PendingLogins::failed(const std::string& kind, std::time_t now) { return m_failures.note(kind, now); }

int PendingLogins::summarise(std::time_t now) {
    for (const SummarisedLog::Summary& s : m_refusals.due(now))
        m_log.line() << "refused " << s.more << " more connection" << (s.more == 1 ? "" : "s") << " from " << s.kind
                     << " in the last " << seconds(m_refusals.interval());
    for (const SummarisedLog::Summary& s : m_silent.due(now))
        m_log.line() << "closed " << s.more << " more silent connection" << (s.more == 1 ? "" : "s") << " from "
                     << s.kind << " in the last " << seconds(m_silent.interval());
    for (const SummarisedLog::Summary& s : m_displaced.due(now))
        m_log.line() << "ended " << s.more << " more connection" << (s.more == 1 ? "" : "s") << " in their login from "
                     << s.kind << " in the last " << seconds(m_displaced.interval());
    for (const SummarisedLog::Summary& s : m_failures.due(now))
        m_log.line() << "handleClients - " << s.more << " more of the same (" << s.kind << ") in the last "
                     << seconds(m_failures.interval());
    std::optional<std::time_t> next;
    for (const SummarisedLog* log : {&m_refusals, &m_silent, &m_displaced, &m_failures})
        if (const auto due = log->nextDue(); due && (!next || *due < *next)) next = due;
    if (!next) return -1;
    return static_cast<int>(std::max<std::time_t>(*next - now, 0) * 1000 + 50);
}

void PendingLogins::publish() {
    ServiceTotals& totals = m_totals.totals();
    totals.loginPhase.store(m_admission.inLogin(), std::memory_order_relaxed);
    totals.held.store(static_cast<std::int64_t>(m_held.size()), std::memory_order_relaxed);
    totals.enginesRunning.store(m_admission.engines(), std::memory_order_relaxed);
    totals.penaltiesNotKept.store(m_admission.penaltiesNotKept(), std::memory_order_relaxed);
}

std::vector<std::pair<std::string, std::string>> PendingLogins::statusRows(std::time_t now) const {
    const ServiceTotals& totals = m_totals.totals();
    const auto refusals = [&](CapRefusal reason) {
        return std::to_string(totals.capRefused[static_cast<unsigned>(reason)].load(std::memory_order_relaxed));
    };
    std::string penalised;
    const auto held = m_admission.penalised(now);
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < held.size() && i < kShown; ++i) {
        if (!penalised.empty()) penalised += ", ";
        penalised += sourceText(held[i].source) + " (" + seconds(held[i].until - now) + " left)";
    }
    if (held.size() > kShown) penalised += ", and " + std::to_string(held.size() - kShown) + " more";
    if (penalised.empty()) penalised = "none";
    return {
        {"Connections in Login", std::to_string(totals.loginPhase.load(std::memory_order_relaxed))},
        {"Connections Held before their First Byte", std::to_string(totals.held.load(std::memory_order_relaxed))},
        {"Engines Running", std::to_string(totals.enginesRunning.load(std::memory_order_relaxed))},
        {"Refused before Login (MaxStartups)", refusals(CapRefusal::GlobalCap)},
        {"Refused before Login (PerSourceMaxStartups)", refusals(CapRefusal::PerSourceCap)},
        {"Refused before Login (penalty)", refusals(CapRefusal::Penalty)},
        {"Refused before Login (MaxHeldConnections)", refusals(CapRefusal::HeldCap)},
        {"Ended in Login for a Source with Fewer (MaxStartups)", refusals(CapRefusal::Displaced)},
        {"Closed Silent at the Handshake Time", std::to_string(totals.silentClosed.load(std::memory_order_relaxed))},
        {"Penalised Sources", penalised},
        {"Penalty Charges not Kept (Table Full)",
         std::to_string(totals.penaltiesNotKept.load(std::memory_order_relaxed))},
    };
}
