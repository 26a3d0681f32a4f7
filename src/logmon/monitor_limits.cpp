// The log monitor's memory bounds: a cap on its clients and a budget for the
// unfinished messages it holds (buffer_budget.h says who is paused or dropped).
#include <unistd.h>

#include <string>

#include "config/typed_values.h"
#include "logmon/monitor.h"

namespace {

// Stands in when MaxLogClients yields no number, so an unset property still leaves a limit.
constexpr std::uint64_t kDefaultMaxClients = 4096;
constexpr std::uint64_t kDefaultMaxBuffered = 64ull * 1024 * 1024;

// A count of 0 or 1 adds nothing, as the line itself already tells of that one event; a count of 5
// with "refused" gives " (5 refused since the last such line)".
std::string sinceLast(std::uint64_t count, const char* what) {
    if (count <= 1) return {};
    std::string text = " (";
    text += std::to_string(count);
    text += ' ';
    text += what;
    text += " since the last such line)";
    return text;
}

}  // namespace

void lmMonitor::readLimits() {
    m_maxClients = static_cast<size_t>(
        numberValue("MaxLogClients", m_config["MaxLogClients"]).value_or(kDefaultMaxClients));
    const std::uint64_t cap =
        numberValue("MaxLogBufferedBytes", m_config["MaxLogBufferedBytes"]).value_or(kDefaultMaxBuffered);
    m_budget = std::make_unique<lmBufferBudget>(cap, lmClient::kMaxMessageLength);
}

// One entry is taken off the map's size for the listener: with a limit of 2, a size of 2 admits
// and a size of 3 refuses. The listener must already be in the map, because an empty map would
// wrap the unsigned subtraction and refuse everyone. After false the descriptor is closed, so the
// caller must not use it.
bool lmMonitor::admitClient(int clientSocket) {
    // The listening socket is in the map too.
    if (m_socketMap->size() - 1 < m_maxClients) return true;
    ::close(clientSocket);
    std::uint64_t count = 0;
    // Only the log line depends on this; the refusal has already happened.
    if (m_refusals.due(lmIntervalNote::Clock::now(), count))
        m_log.line() << "addLogClient - client refused: MaxLogClients (" << m_maxClients << ") reached"
                     << sinceLast(count, "refused");
    return false;
}

// The client's new figures go in first so that the plan is made from them. Nothing here exempts
// this client from being dropped, so a caller can't count on it still being in the map afterwards.
void lmMonitor::afterRead(lmClient* client) {
    m_budget->update(client->getSocket(), client->heldBytes(), client->missingBytes(), lmBufferBudget::Clock::now());
    applyBudget();
}

void lmMonitor::applyBudget() {
    const auto now = lmBufferBudget::Clock::now();
    const lmBufferBudget::Plan plan = m_budget->rebalance(now);
    for (int socket : plan.drop) {
        lmClient* client = (*m_socketMap)[socket];
        // A planned socket without a client in the map is skipped.
        if (!client) continue;
        std::uint64_t count = 0;
        if (m_budgetDrops.due(now, count))
            m_log.line() << "serviceLogClient - dropping client: unfinished messages held reached "
                         << m_budget->hardLimit() << " bytes (MaxLogBufferedBytes " << m_budget->cap()
                         << " and one longest message); its own " << client->heldBytes() << " bytes are lost"
                         << sinceLast(count, "dropped");
        // Comes after the log line, which still asks the client for its held bytes.
        m_socketMap->remove(client);
    }
    for (int socket : plan.pause) m_socketMap->watchClient(socket, false);
    for (int socket : plan.resume) m_socketMap->watchClient(socket, true);
    if (plan.pressureBegan) {
        std::uint64_t count = 0;
        // Kept even when no line is written: a pause that began silently must also end silently.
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

// The budget knows clients by socket number, so its entry goes while the client can still be asked
// for that number.
void lmMonitor::removeClient(lmClient* client) {
    m_budget->forget(client->getSocket());
    m_socketMap->remove(client);
}
