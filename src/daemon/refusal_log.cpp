/*
 * Counts events by kind in intervals that each begin with the kind's first event. note opens an
 * interval or adds to it, due hands over the finished ones, and nextDue tells when to call due
 * again.
 */
#include "daemon/refusal_log.h"

#include <utility>

std::string SummarisedLog::kindFor(const std::string& kind) const {
    if (m_open.count(kind) != 0 || m_open.size() < m_maxKinds) return kind;
    return m_other;
}

// With an interval of 10, an event at 100 returns true and opens an interval to 110; events at 103
// and 109 return false and make `more` 2; one at 110 starts a new interval.
bool SummarisedLog::note(const std::string& kind, std::time_t now) {
    // The catch-all has a place of its own beyond the bound.
    const std::string counted = kindFor(kind);
    auto it = m_open.find(counted);
    if (it != m_open.end() && it->second.ends <= now) {
        // The interval ended before its summary was collected: keep it, and begin a fresh one.
        if (it->second.more > 0) m_ready.push_back({it->first, it->second.more});
        m_open.erase(it);
        it = m_open.end();
    }
    if (it == m_open.end()) {
        m_open.emplace(counted, Open{now + m_interval, 0});
        return true;
    }
    ++it->second.more;
    return false;
}

std::vector<SummarisedLog::Summary> SummarisedLog::due(std::time_t now) {
    std::vector<Summary> summaries = std::move(m_ready);
    m_ready.clear();
    for (auto it = m_open.begin(); it != m_open.end();) {
        if (it->second.ends > now) {
            ++it;
            continue;
        }
        if (it->second.more > 0) summaries.push_back({it->first, it->second.more});
        it = m_open.erase(it);
    }
    return summaries;
}

std::optional<std::time_t> SummarisedLog::nextDue() const {
    std::optional<std::time_t> next;
    for (const auto& [kind, open] : m_open)
        if (!next || open.ends < *next) next = open.ends;
    return next;
}
