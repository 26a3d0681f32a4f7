/*
 * Decides whether an accepted connection may have a process, then follows that process over its
 * line until the line closes. An admitted connection goes to track, which registers the line under
 * its descriptor in both the epoll set and m_processes; hear drains the lines and passes their
 * messages to clientNamed and ended, and forget undoes what track did. Counts and penalties are
 * kept through m_admission, the published figures in m_totals. Repeated log lines are held back by
 * two summarised logs until summarise writes their totals.
 */
#include "daemon/pending_logins.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/error.h"

namespace {

std::string seconds(std::time_t count) { return std::to_string(count) + " s"; }

const char* endText(LoginEnd end) {
    switch (end) {
        case LoginEnd::AuthFailed: return "a failed authentication";
        case LoginEnd::TimedOut: return "a login abandoned at the handshake time-out";
        case LoginEnd::Died: return "a connection process that died";
        case LoginEnd::LoggedIn:
        case LoginEnd::Ended: break;
    }
    return "a login";
}

}  // namespace

PendingLogins::PendingLogins(ServiceLog& log, LoginCounter& totals)
    : m_log(log), m_totals(totals), m_admission(AdmissionSettings{}), m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr))) {
    if (!m_epoll) throw Error(std::string("Can't watch connection processes: ") + std::strerror(errno));
}

void PendingLogins::configure(const AdmissionSettings& settings, const AddressList& proxyFrom) {
    m_admission.configure(settings);
    m_proxyFrom = proxyFrom;
}

bool PendingLogins::admit(const Endpoint& peer, std::time_t now) {
    // A balancer's connection counts against its client once the header names one.
    const bool balancer = m_proxyFrom.contains(peer.address);
    // The draw is a number from 0 to 99. With no source passed for a balancer, its client is
    // judged later, in clientNamed.
    const Refusal why = m_admission.admit(balancer ? std::nullopt : std::optional<InetAddress>(peer.address), now,
                                          static_cast<unsigned>(m_random() % 100));
    if (why == Refusal::None) return true;
    refused(peer.address, why, now);
    return false;
}

void PendingLogins::track(pid_t pid, loginphase::Ends line, const Endpoint& peer) {
    // Taken before the descriptor is moved into the entry, since the number is the key in the
    // epoll set and in m_processes alike.
    const int fd = line.listenerReads.get();
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = fd;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &watch) != 0) return;  // unheard, uncounted: it still serves
    Process process;
    process.pid = pid;
    process.line = std::move(line.listenerReads);
    process.answers = std::move(line.listenerWrites);
    if (!m_proxyFrom.contains(peer.address)) process.client = peer.address;
    process.counted = m_admission.enter(process.client);
    m_processes.emplace(fd, std::move(process));
    publish();
}

// Never waits: the zero time-out only collects what is ready. A full batch of 64 may have left
// more behind, so it asks again; a shorter one ends the round.
void PendingLogins::hear(std::time_t now) {
    epoll_event events[64];
    for (;;) {
        const int ready = ::epoll_wait(m_epoll.get(), events, 64, 0);
        if (ready <= 0) return;
        for (int i = 0; i < ready; ++i) {
            const auto it = m_processes.find(events[i].data.fd);
            if (it != m_processes.end()) hearFrom(it->second, now);
        }
        if (ready < 64) return;
    }
}

// Reads until the line has nothing more, so the descriptor must be non-blocking or the listener
// would stall here. forget destroys the entry behind `process`, which is why the descriptor is
// copied first and the loop returns right after it.
void PendingLogins::hearFrom(Process& process, std::time_t now) {
    const int fd = process.line.get();
    for (;;) {
        char bytes[64];
        const ssize_t size = ::read(fd, bytes, sizeof bytes);
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) {
            // The line closed: the process is past its login, or dead when it never said so.
            if (!process.ended) ended(process, LoginEnd::Died, now);
            forget(fd);
            return;
        }
        process.heard.append(bytes, static_cast<size_t>(size));
        // One read may bring several messages or part of one. The first byte gives the length:
        // with 3 bytes of a 5-byte message in hand, they stay in `heard` until a later read
        // completes it. A message that can't be decoded is dropped whole.
        while (!process.heard.empty()) {
            const size_t whole = loginphase::messageSize(process.heard[0]);
            if (process.heard.size() < whole) break;
            const auto message = loginphase::decode(process.heard.data(), whole);
            process.heard.erase(0, whole);
            if (!message) continue;
            if (message->kind == loginphase::Message::Kind::Client)
                clientNamed(process, message->client, now);
            else if (!process.ended)
                ended(process, message->end, now);
        }
    }
}

void PendingLogins::clientNamed(Process& process, const InetAddress& client, std::time_t now) {
    // Counted against nobody (or itself) while it is judged.
    m_admission.detach(process.counted);
    process.counted.reset();
    process.client = client;
    const Refusal why = m_admission.admitSource(client, now);
    if (why == Refusal::None) {
        process.counted = m_admission.attribute(client);
    } else {
        // No block is counted for the process now, and this mark keeps ended from charging the
        // client for a login that was turned away.
        process.refused = true;
        refused(client, why, now);
    }
    loginphase::sendAnswer(process.answers.get(), why == Refusal::None);
}

void PendingLogins::ended(Process& process, LoginEnd end, std::time_t now) {
    // Once this is set, the closing of the line is no longer taken for a death, so a login that
    // reported a failure is charged once.
    process.ended = true;
    if (end == LoginEnd::Died && failed("died", now))
        m_log.line() << "handleClients - connection process " << process.pid << " died in its login";
    if (process.refused || !process.client) return;
    std::time_t until = 0;
    if (m_admission.charge(*process.client, end, now, &until)) {
        m_log.line() << "penalty - " << sourceText(m_admission.sourceOf(*process.client)) << " refused for "
                     << seconds(until - now) << " after " << endText(end);
    }
}

void PendingLogins::forget(int fd) {
    const auto it = m_processes.find(fd);
    if (it == m_processes.end()) return;
    // Copies of this end live on in processes forked since: the watch must go by hand.
    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    // The block must be given back before the entry that records it is erased.
    m_admission.leave(it->second.counted);
    m_processes.erase(it);
    publish();
}

// Closes only this process's copies. The epoll set is shared with the listener across the fork, so
// removing the watches with EPOLL_CTL_DEL here would take them from the listener too.
void PendingLogins::closeLines() {
    for (auto& [fd, process] : m_processes) {
        process.line.reset();
        process.answers.reset();
    }
    m_epoll.reset();
}

void PendingLogins::refused(const InetAddress& source, Refusal why, std::time_t now) {
    switch (why) {
        case Refusal::GlobalCap: m_totals.capRefused(CapRefusal::GlobalCap); break;
        case Refusal::SourceCap: m_totals.capRefused(CapRefusal::PerSourceCap); break;
        case Refusal::Penalty: m_totals.capRefused(CapRefusal::Penalty); break;
        case Refusal::None: break;
    }
    // The figures above count every capped or penalised refusal, while the log line goes out only
    // for the first of an interval. With the table of kinds full, it names the catch-all instead
    // of the source.
    const std::string kind = m_refusals.kindFor(sourceText(m_admission.sourceOf(source)));
    if (m_refusals.note(kind, now))
        m_log.line() << "refused a connection from " << kind << " - " << refusalText(why)
                     << "; more from it are counted for " << seconds(m_refusals.interval());
}

bool PendingLogins::failed(const std::string& kind, std::time_t now) { return m_failures.note(kind, now); }

int PendingLogins::summarise(std::time_t now) {
    for (const SummarisedLog::Summary& s : m_refusals.due(now))
        m_log.line() << "refused " << s.more << " more connection" << (s.more == 1 ? "" : "s") << " from " << s.kind
                     << " in the last " << seconds(m_refusals.interval());
    for (const SummarisedLog::Summary& s : m_failures.due(now))
        m_log.line() << "handleClients - " << s.more << " more of the same (" << s.kind << ") in the last "
                     << seconds(m_failures.interval());
    // The finished intervals were removed by due, so what remains ends after `now`; the nearer end
    // of the two logs decides.
    std::optional<std::time_t> next = m_refusals.nextDue();
    if (const auto failuresNext = m_failures.nextDue(); failuresNext && (!next || *failuresNext < *next))
        next = failuresNext;
    if (!next) return -1;
    // The extra 50 ms let the clock pass into the due second before waking: an end 7 seconds ahead
    // gives 7050.
    return static_cast<int>(std::max<std::time_t>(*next - now, 0) * 1000 + 50);
}

void PendingLogins::publish() {
    m_totals.totals().loginPhase.store(m_admission.inLogin(), std::memory_order_relaxed);
}

std::vector<std::pair<std::string, std::string>> PendingLogins::statusRows(std::time_t now) const {
    const ServiceTotals& totals = m_totals.totals();
    const auto refusals = [&](CapRefusal reason) {
        return std::to_string(totals.capRefused[static_cast<unsigned>(reason)].load(std::memory_order_relaxed));
    };
    std::string penalised;
    const auto held = m_admission.penalised(now);
    constexpr size_t kShown = 20;
    // The list comes longest held first, so the cut drops the shortest: with 25 sources, 20 are
    // named and the rest become "and 5 more".
    for (size_t i = 0; i < held.size() && i < kShown; ++i) {
        if (!penalised.empty()) penalised += ", ";
        penalised += sourceText(held[i].source) + " (" + seconds(held[i].until - now) + " left)";
    }
    if (held.size() > kShown) penalised += ", and " + std::to_string(held.size() - kShown) + " more";
    if (penalised.empty()) penalised = "none";
    return {
        {"Connections in Login", std::to_string(totals.loginPhase.load(std::memory_order_relaxed))},
        {"Refused before Login (MaxStartups)", refusals(CapRefusal::GlobalCap)},
        {"Refused before Login (PerSourceMaxStartups)", refusals(CapRefusal::PerSourceCap)},
        {"Refused before Login (penalty)", refusals(CapRefusal::Penalty)},
        {"Penalised Sources", penalised},
    };
}
