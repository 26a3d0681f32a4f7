// Penalties held against sources: each failed or abandoned login, or dead
// connection process, adds time to its source's charge; once the charge reaches
// the threshold the source is refused until the charge runs out. The table
// holds a bounded number of sources; the one charged longest ago makes room.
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

// The block of addresses that counts as one source.
struct SourceBlockHash {
    size_t operator()(const AddressBlock& block) const;
};
AddressBlock sourceBlockOf(const InetAddress& address, const NetBlockSize& size);
// "192.0.2.7", or "192.0.2.0/24" for a wider block.
std::string sourceText(const AddressBlock& source);

class PenaltyTable {
public:
    explicit PenaltyTable(size_t capacity = 4096) : m_capacity(capacity == 0 ? 1 : capacity) {}

    struct Charged {
        bool entered = false;  // this charge made the source refused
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
    struct Entry {
        std::time_t until = 0;
        bool active = false;
        std::uint64_t order = 0;  // key into m_age
    };
    void forget(std::unordered_map<AddressBlock, Entry, SourceBlockHash>::iterator it);

    size_t m_capacity;
    std::uint64_t m_next = 0;
    std::unordered_map<AddressBlock, Entry, SourceBlockHash> m_entries;
    std::map<std::uint64_t, AddressBlock> m_age;  // oldest charge first
};
