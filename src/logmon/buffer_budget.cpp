// The log monitor's budget for unfinished messages (see buffer_budget.h).
#include "logmon/buffer_budget.h"

#include <algorithm>

// A cap of 0 counts as 1. With a cap of 100000 and a framing limit of 1000000, the longest message
// is 100000 and the hard limit 200000.
lmBufferBudget::lmBufferBudget(std::uint64_t cap, std::uint32_t maxMessageLength)
    : m_cap(std::max<std::uint64_t>(cap, 1)),
      m_maxMessage(static_cast<std::uint32_t>(std::min<std::uint64_t>(maxMessageLength, m_cap))) {}

bool lmBufferBudget::paused(int client) const {
    const auto it = m_clients.find(client);
    return it != m_clients.end() && it->second.paused;
}

void lmBufferBudget::update(int client, std::uint64_t heldBytes, std::uint64_t missingBytes, Clock::time_point now) {
    auto [it, added] = m_clients.try_emplace(client);
    Entry& e = it->second;
    // The order is given at the first update and kept until forget(), even while the client holds
    // nothing.
    if (added) e.order = ++m_nextOrder;
    m_total = m_total - e.held + heldBytes;
    e.held = heldBytes;
    e.missing = missingBytes;
    e.lastProgress = now;
}

void lmBufferBudget::forget(int client) {
    const auto it = m_clients.find(client);
    if (it == m_clients.end()) return;
    m_total -= it->second.held;
    m_clients.erase(it);
    // Without a finisher, the next choice starts from the lowest descriptor.
    if (m_finisher == client) m_finisher = -1;
}

void lmBufferBudget::chooseFinisher(Clock::time_point now) {
    if (m_finisher >= 0) {
        const auto it = m_clients.find(m_finisher);
        // A client just chosen may have been paused for longer than kTurn; counting from
        // m_turnStart as well keeps it from losing its turn at once.
        const bool keeps = it != m_clients.end() && large(it->second) &&
                           now - std::max(it->second.lastProgress, m_turnStart) < kTurn;
        if (keeps) return;
    }
    // The next large holder after the last finisher, in descriptor order, wrapping round.
    auto next = m_finisher >= 0 ? m_clients.upper_bound(m_finisher) : m_clients.begin();
    // Visits each client at most once, the old finisher last, so it goes on if no other is large.
    // With 4, 7 and 9 large and 7 finishing, 9 is next, then 4.
    for (size_t seen = 0; seen < m_clients.size(); ++seen, ++next) {
        if (next == m_clients.end()) next = m_clients.begin();
        if (large(next->second)) {
            m_finisher = next->first;
            m_turnStart = now;
            return;
        }
    }
    m_finisher = -1;
}

lmBufferBudget::Plan lmBufferBudget::rebalance(Clock::time_point now) {
    Plan plan;
    // Drops come first, so that the pause and resume lists name no client already forgotten.
    while (m_total >= hardLimit()) {
        // The newest client holding a large part, else the newest holding any.
        auto newest = m_clients.end();
        const auto newer = [&](const Entry& e) {
            if (e.held == 0) return false;
            if (newest == m_clients.end()) return true;
            // Size goes before age: an older client holding 70000 bytes is dropped before a newer
            // one holding 500.
            if (large(e) != large(newest->second)) return large(e);
            return e.order > newest->second.order;
        };
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
            if (newer(it->second)) newest = it;
        if (newest == m_clients.end()) break;
        plan.drop.push_back(newest->first);
        forget(newest->first);
    }

    if (m_total < m_cap) {
        plan.pressureEnded = m_pressure;
        m_pressure = false;
        m_finisher = -1;
    } else {
        plan.pressureBegan = !m_pressure;
        m_pressure = true;
        chooseFinisher(now);
    }
    // Only changes enter the plan. Once pressure has ended, this resumes every paused client.
    for (auto& [client, e] : m_clients) {
        const bool pause = m_pressure && large(e) && client != m_finisher;
        if (pause == e.paused) continue;
        e.paused = pause;
        (pause ? plan.pause : plan.resume).push_back(client);
    }
    return plan;
}

lmBufferBudget::Clock::time_point lmBufferBudget::nextDeadline() const {
    if (!m_pressure || m_finisher < 0) return Clock::time_point::max();
    const auto it = m_clients.find(m_finisher);
    if (it == m_clients.end()) return Clock::time_point::max();
    // At exactly this time the strict comparison in chooseFinisher() ends the turn, so waking on
    // the deadline is late enough.
    return std::max(it->second.lastProgress, m_turnStart) + kTurn;
}
