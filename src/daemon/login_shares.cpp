/*
 * Counts tickets by source and ranks sources by how many of their tickets may be ended. Entering
 * and leaving update the ticket map, the source's record and the ranking together, so heaviest
 * reads its answer from the ranking's last entry.
 */
#include "daemon/login_shares.h"

void LoginShares::enter(Ticket ticket, const AddressBlock& source, bool spared) {
    if (!m_tickets.emplace(ticket, std::make_pair(source, spared)).second) return;
    auto [it, fresh] = m_sources.try_emplace(source);
    if (fresh) it->second.serial = ++m_serial;
    const unsigned before = static_cast<unsigned>(it->second.endable.size());
    ++it->second.count;
    ++m_total;
    // Spared tickets count in of() but never enter the ranking.
    if (spared) return;
    it->second.endable.insert(ticket);
    rerank(it, before);
}

void LoginShares::leave(Ticket ticket) {
    const auto known = m_tickets.find(ticket);
    if (known == m_tickets.end()) return;
    // Copied, because the erase below destroys the entry.
    const auto [source, spared] = known->second;
    m_tickets.erase(known);
    const auto it = m_sources.find(source);
    if (it == m_sources.end()) return;
    const unsigned before = static_cast<unsigned>(it->second.endable.size());
    --it->second.count;
    --m_total;
    if (!spared) {
        it->second.endable.erase(ticket);
        rerank(it, before);
    }
    if (it->second.count == 0) m_sources.erase(it);
}

// The rank's key holds the old count, so callers take it before changing the set: serial 7 going
// from 2 to 3 swaps {2, 7} for {3, 7}.
void LoginShares::rerank(Sources::iterator it, unsigned endableBefore) {
    Source& s = it->second;
    if (endableBefore != 0) m_ranks.erase(Rank{endableBefore, s.serial});
    if (!s.endable.empty()) m_ranks.emplace(Rank{static_cast<unsigned>(s.endable.size()), s.serial}, it->first);
}

unsigned LoginShares::of(const AddressBlock& source) const {
    const auto it = m_sources.find(source);
    return it == m_sources.end() ? 0 : it->second.count;
}

std::optional<LoginShares::Heaviest> LoginShares::heaviest() const {
    if (m_ranks.empty()) return std::nullopt;
    const auto& [rank, source] = *m_ranks.rbegin();
    const auto it = m_sources.find(source);
    if (it == m_sources.end() || it->second.endable.empty()) return std::nullopt;
    return Heaviest{source, rank.endable, *it->second.endable.begin()};
}
