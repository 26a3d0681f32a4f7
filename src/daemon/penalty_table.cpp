/*
 * Keeps a penalty time for each block of source addresses and tells whether a block is refused at
 * the moment. Charges add seconds to a block's end time, and refusal starts once enough has built
 * up. Entries live in a map by block, with a second index by order of charging; both must change
 * together, which is why removals of single entries go through forget.
 */
#include "daemon/penalty_table.h"

#include <algorithm>

size_t SourceBlockHash::operator()(const AddressBlock& block) const {
    // FNV-1a over what makes the block.
    std::uint64_t hash = 1469598103934665603ull;
    const auto mix = [&](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
    mix(static_cast<std::uint8_t>(block.base.family));
    mix(static_cast<std::uint8_t>(block.prefix));
    for (std::uint8_t byte : block.base.bytes) mix(byte);
    return static_cast<size_t>(hash);
}

AddressBlock sourceBlockOf(const InetAddress& address, const NetBlockSize& size) {
    AddressBlock block{address, address.family == InetAddress::Family::V4 ? size.v4 : size.v6};
    for (unsigned bit = block.prefix; bit < block.base.bits(); ++bit)
        block.base.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return block;
}

std::string sourceText(const AddressBlock& source) {
    std::string text = inetAddressText(source.base);
    if (source.prefix < source.base.bits()) {
        text += '/';
        text += std::to_string(source.prefix);
    }
    return text;
}

void PenaltyTable::forget(std::unordered_map<AddressBlock, Entry, SourceBlockHash>::iterator it) {
    m_age.erase(it->second.order);
    m_entries.erase(it);
}

PenaltyTable::Charged PenaltyTable::charge(const AddressBlock& source, std::uint32_t seconds,
                                           const PenaltySettings& settings, std::time_t now) {
    auto it = m_entries.find(source);
    if (it == m_entries.end()) {
        // A full table gives up the block that has gone longest without a charge.
        if (m_entries.size() >= m_capacity) forget(m_entries.find(m_age.begin()->second));
        it = m_entries.emplace(source, Entry{}).first;
    } else {
        m_age.erase(it->second.order);
    }
    Entry& entry = it->second;
    entry.order = m_next++;
    m_age.emplace(entry.order, source);

    if (entry.until <= now) {
        entry.until = now;
        entry.active = false;
    }
    // Time left is added to but capped: at 1000 with max 300, an end of 1250 charged 100 more
    // becomes 1300, not 1350.
    entry.until = std::min<std::time_t>(entry.until + seconds, now + static_cast<std::time_t>(settings.max));
    Charged result;
    result.until = entry.until;
    // With min 15, a first charge of 10 refuses nothing, and a second in the same second makes 20
    // and reports entered once. The block then stays refused until its time runs out, even below
    // min.
    if (!entry.active && entry.until - now >= static_cast<std::time_t>(settings.min) && entry.until > now) {
        entry.active = true;
        result.entered = true;
    }
    return result;
}

bool PenaltyTable::refused(const AddressBlock& source, std::time_t now) {
    const auto it = m_entries.find(source);
    if (it == m_entries.end()) return false;
    if (it->second.until <= now) {
        forget(it);
        return false;
    }
    return it->second.active;
}

std::vector<PenaltyTable::Held> PenaltyTable::refusedSources(std::time_t now) const {
    std::vector<Held> held;
    for (const auto& [source, entry] : m_entries)
        if (entry.active && entry.until > now) held.push_back({source, entry.until});
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.until > b.until; });
    return held;
}

void PenaltyTable::clear() {
    m_entries.clear();
    m_age.clear();
}
