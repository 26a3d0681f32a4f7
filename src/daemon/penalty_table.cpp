#include "daemon/penalty_table.h"

#include <algorithm>

void PenaltyTable::forget(Entries::iterator it) {
    m_ranks.erase(it->second.rank);
    m_entries.erase(it);
}

bool PenaltyTable::makeRoom(std::time_t now) {
    if (m_ranks.empty()) return false;
    // A refused source whose penalty has run out is the first to go: it is refused no more.
    const auto firstActive = m_ranks.lower_bound(Rank{true, 0, 0});
    if (firstActive != m_ranks.end() && firstActive->first.until <= now) {
        forget(m_entries.find(firstActive->second));
        return true;
    }
    // Otherwise the least charged of those not refused; a refused source keeps its place.
    if (m_ranks.begin()->first.active) return false;
    forget(m_entries.find(m_ranks.begin()->second));
    return true;
}

PenaltyTable::Charged PenaltyTable::charge(const AddressBlock& source, std::uint32_t seconds,
                                           const PenaltySettings& settings, std::time_t now) {
    Charged result;
    auto it = m_entries.find(source);
    if (it == m_entries.end()) {
        if (m_entries.size() >= m_capacity && !makeRoom(now)) {
            result.kept = false;
            return result;
        }
        it = m_entries.emplace(source, Entry{}).first;
    } else {
        m_ranks.erase(it->second.rank);
    }
    Rank& rank = it->second.rank;
    if (rank.until <= now) {
        rank.until = now;
        rank.active = false;
    }
    rank.until = std::min<std::time_t>(rank.until + seconds, now + static_cast<std::time_t>(settings.max));
    rank.serial = m_serial++;
    result.until = rank.until;
    if (!rank.active && rank.until - now >= static_cast<std::time_t>(settings.min) && rank.until > now) {
        rank.active = true;
        result.entered = true;
    }
    m_ranks.emplace(rank, source);
    return result;
}

bool PenaltyTable::refused(const AddressBlock& source, std::time_t now) {
    const auto it = m_entries.find(source);
    if (it == m_entries.end()) return false;
    if (it->second.rank.until <= now) {
        forget(it);
        return false;
    }
    return it->second.rank.active;
}

std::vector<PenaltyTable::Held> PenaltyTable::refusedSources(std::time_t now) const {
    std::vector<Held> held;
    for (auto it = m_ranks.rbegin(); it != m_ranks.rend() && it->first.active; ++it)
        if (it->first.until > now) held.push_back({it->second, it->first.until});
    return held;
}

void PenaltyTable::clear() {
    m_entries.clear();
    m_ranks.clear();
}
