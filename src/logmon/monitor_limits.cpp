// The log monitor's bounds: a cap on its clients, in all and from one source, the
// time a client has for its opening, and a budget for the unfinished messages it
// holds (buffer_budget.h says who is paused or dropped).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "logmon/monitor.h"
#include "net/client_socket.h"
#include "util/unique_fd.h"

namespace {

// Keeps count of the connected clients, from admission to removal. admitClient decides on a fresh
// descriptor, and clientAdded records it by descriptor, by source and, with a time limit set, in
// the opening queue. afterRead reports what a client holds to the budget, and applyBudget carries
// out the plan that comes back. Dropped clients go through removeClient, which undoes the records
// except the queue entry; expireOpenings discards that one later.
std::string sinceLast(std::uint64_t count, const char* what) {
    // A count of 0 or 1 adds nothing to the log line; 3 with "refused" gives " (3 refused since
    // the last such line)".
    if (count <= 1) return {};
    std::string text = " (";
    text += std::to_string(count);
    text += ' ';
    text += what;
    text += " since the last such line)";
    return text;
}

}  // namespace

// On true the descriptor stays open for the caller to register; on false it is already closed and
// must not be used again.
bool lmMonitor::admitClient(int clientSocket, const std::optional<AddressBlock>& source) {
    // The listening socket is in the map too.
    const bool room = m_socketMap->size() - 1 < m_settings.maxClients;
    // Stays true for a peer without a source block, which only the overall cap can refuse. With a
    // limit of 3, a source with 2 clients counted gets one more, and one with 3 does not.
    bool sourceRoom = true;
    if (room && source) {
        const auto it = m_perSource.find(*source);
        sourceRoom = it == m_perSource.end() || it->second < m_settings.maxPerSource;
    }
    if (room && sourceRoom) return true;
    // A client that has already sent its events learns they were not taken.
    resetOnClose(clientSocket);
    // Closes the descriptor on return, so the reset option has to be set before that.
    UniqueFd refused(clientSocket);
    std::uint64_t count = 0;
    if (!room && m_refusals.due(lmIntervalNote::Clock::now(), count))
        m_log.line() << "addLogClient - client refused: MaxLogClients (" << m_settings.maxClients << ") reached"
                     << sinceLast(count, "refused");
    // With room overall, only the source's limit can have led here, so `source` holds a value.
    if (room && m_sourceRefusals.due(lmIntervalNote::Clock::now(), count))
        m_log.line() << "addLogClient - client from " << sourceText(*source) << " refused: PerSourceMaxLogClients ("
                     << m_settings.maxPerSource << ") reached" << sinceLast(count, "refused");
    return false;
}

void lmMonitor::clientAdded(int clientSocket, const std::optional<AddressBlock>& source) {
    ClientSource& entry = m_sources[clientSocket];
    // The same time goes into the queue below, where it tells this client from a later one that
    // gets the same descriptor number.
    entry.acceptedAt = std::chrono::steady_clock::now();
    entry.block = source;
    if (source) ++m_perSource[*source];
    // An opening time of zero queues nothing, which turns the limit off.
    if (m_settings.openingTime != std::chrono::steady_clock::duration::zero())
        m_opening.emplace_back(clientSocket, entry.acceptedAt);
}

void lmMonitor::expireOpenings(std::chrono::steady_clock::time_point now) {
    // One opening time for all and accept order put the earliest deadline in front, so the loop
    // can stop at the first one not yet due. With 30 s, clients accepted at 10 and 12 fall due at
    // 40 and 42.
    while (!m_opening.empty() && m_opening.front().second + m_settings.openingTime <= now) {
        const auto [socket, acceptedAt] = m_opening.front();
        m_opening.pop_front();
        lmClient* client = (*m_socketMap)[socket];
        const auto known = m_sources.find(socket);
        // Gone already, or the descriptor now belongs to a later client.
        if (client == nullptr || known == m_sources.end() || known->second.acceptedAt != acceptedAt) continue;
        if (client->opened()) continue;
        std::uint64_t count = 0;
        if (m_openingDrops.due(now, count))
            m_log.line() << "serviceLogClient - dropping client: "
                         << (client->isHttp() ? "its request" : "its opening messages") << " did not arrive within "
                         << std::chrono::duration_cast<std::chrono::seconds>(m_settings.openingTime).count()
                         << " s (HandshakeTimeout)" << sinceLast(count, "dropped");
        client->abortOnClose();
        removeClient(client);
    }
}

std::chrono::steady_clock::time_point lmMonitor::nextOpeningDeadline() const {
    if (m_opening.empty()) return std::chrono::steady_clock::time_point::max();
    // May belong to a client that is gone or already opened; the loop then wakes once and
    // expireOpenings discards the entry.
    return m_opening.front().second + m_settings.openingTime;
}

// The budget may drop this very client, so the caller must not use `client` afterwards.
void lmMonitor::afterRead(lmClient* client) {
    m_budget->update(client->getSocket(), client->heldBytes(), client->missingBytes(), lmBufferBudget::Clock::now());
    applyBudget();
}

void lmMonitor::applyBudget() {
    const auto now = lmBufferBudget::Clock::now();
    const lmBufferBudget::Plan plan = m_budget->rebalance(now);
    for (int socket : plan.drop) {
        lmClient* client = (*m_socketMap)[socket];
        if (!client) continue;
        std::uint64_t count = 0;
        if (m_budgetDrops.due(now, count))
            m_log.line() << "serviceLogClient - dropping client: unfinished messages held reached "
                         << m_budget->hardLimit() << " bytes (MaxLogBufferedBytes " << m_budget->cap()
                         << " and one longest message); its own " << client->heldBytes() << " bytes are lost"
                         << sinceLast(count, "dropped");
        client->abortOnClose();
        removeClient(client);
    }
    // A client the system will not stop or resume reporting can no longer be served within the budget.
    for (const auto& [sockets, on] : {std::pair{&plan.pause, false}, std::pair{&plan.resume, true}})
        for (int socket : *sockets) {
            if (m_socketMap->watchClient(socket, on)) continue;
            // Saved at once, since the calls that follow may change errno.
            const int err = errno;
            lmClient* client = (*m_socketMap)[socket];
            if (!client) continue;
            m_log.line() << "serviceLogClient - dropping client: can't " << (on ? "resume" : "pause")
                         << " watching it: " << std::strerror(err);
            client->abortOnClose();
            removeClient(client);
        }
    if (plan.pressureBegan) {
        std::uint64_t count = 0;
        // Remembered so that the line on the end of the pressure appears only when its beginning
        // was logged.
        m_pauseLogged = m_pauses.due(now, count);
        if (m_pauseLogged)
            m_log.line() << "monitorLog - unfinished messages hold " << m_budget->held()
                         << " bytes, MaxLogBufferedBytes (" << m_budget->cap()
                         << ") reached: clients holding the most wait, one at a time finishes"
                         << sinceLast(count, "times");
    }
    if (plan.pressureEnded && m_pauseLogged) {
        m_log.line() << "monitorLog - unfinished messages back under MaxLogBufferedBytes: every client is read";
        m_pauseLogged = false;
    }
}

void lmMonitor::removeClient(lmClient* client) {
    // Taken first, because the records are keyed by descriptor and the client itself goes last.
    const int socket = client->getSocket();
    m_budget->forget(socket);
    if (const auto known = m_sources.find(socket); known != m_sources.end()) {
        if (known->second.block) {
            const auto counted = m_perSource.find(*known->second.block);
            // The entry goes with the source's last client, so m_perSource does not grow with
            // sources that have left.
            if (counted != m_perSource.end() && --counted->second == 0) m_perSource.erase(counted);
        }
        m_sources.erase(known);
    }
    m_socketMap->remove(client);
}
