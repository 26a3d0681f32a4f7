// Penalties held against sources: each failed or abandoned login, connection
// that ended before authenticating, or dead connection process adds time to its
// source's charge; once the charge reaches the threshold the source is refused
// until the charge runs out. The table holds a bounded number of sources. When
// it is full, room is made by the least charged source that is not refused (or
// by one whose penalty has run out): no number of fresh charges, from however
// many addresses, can push out a source while it is refused. With every place
// taken by refused sources, a new source's charge is not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "config/admission_values.h"
#include "util/inet_address.h"

class PenaltyTable {
public:
    explicit PenaltyTable(size_t capacity = 16384) : m_capacity(capacity == 0 ? 1 : capacity) {}

    struct Charged {
        bool entered = false;  // this charge made the source refused
        bool kept = true;      // false when the table had no room for a new source
        std::time_t until = 0;
    };
    // Adds `seconds` to the source's charge (from now when it has run out), never beyond `settings.max` from now.
    Charged charge(const AddressBlock& source, std::uint32_t seconds, const PenaltySettings& settings, std::time_t now);
    // True while the source is refused; a charge that has run out is dropped here.
    bool refused(const AddressBlock& source, std::time_t now);

    struct Held {
        AddressBlock source;
        std::time_t until;
    };
    // The sources refused at `now`, the longest held first.
    std::vector<Held> refusedSources(std::time_t now) const;
    size_t size() const { return m_entries.size(); }
    void clear();

private:
    // The order in which sources give up their place: not refused before refused, then the earliest end.
    struct Rank {
        bool active = false;
        std::time_t until = 0;
        std::uint64_t serial = 0;  // tells equal charges apart
        bool operator<(const Rank& other) const {
            if (active != other.active) return !active;
            if (until != other.until) return until < other.until;
            return serial < other.serial;
        }
    };
    struct Entry {
        Rank rank;
    };
    using Entries = std::unordered_map<AddressBlock, Entry, SourceBlockHash>;
    void forget(Entries::iterator it);
    // Frees one place for a new source; false when every place must stay taken.
    bool makeRoom(std::time_t now);

    size_t m_capacity;
    std::uint64_t m_serial = 0;
    Entries m_entries;
    std::map<Rank, AddressBlock> m_ranks;
};
