// The connection processes in their login, by source: how many each source
// holds, how many sources hold any, and which source holds the most of those
// that may be ended to make room, with its oldest. The listener shares
// MaxStartups between sources with it, so that a source with few connections
// in their login is served while another holds many. Each process is known by
// a ticket, numbered in the order the processes began.
#pragma once

#include <cstdint>
#include <map>
#include <memory_resource>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "config/admission_values.h"
#include "util/inet_address.h"

class LoginShares {
public:
    using Ticket = std::uint64_t;

    // Its tables in `memory` (the listener's own).
    explicit LoginShares(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
        : m_sources(memory), m_tickets(memory), m_ranks(memory) {}

    // A process of `source` enters its login; a `spared` one (an exempt address) is
    // counted in its source's share but never chosen to make room. A known ticket is left alone.
    void enter(Ticket ticket, const AddressBlock& source, bool spared);
    // A process leaves its login (nothing for an unknown ticket).
    void leave(Ticket ticket);

    unsigned of(const AddressBlock& source) const;
    // The processes counted here, and the sources holding any.
    unsigned total() const { return m_total; }
    size_t sources() const { return m_sources.size(); }

    struct Heaviest {
        AddressBlock source;
        unsigned count = 0;  // its processes that may be ended
        Ticket oldest = 0;
    };
    // The source with the most processes that may be ended (the one that entered
    // first among equals), and the oldest of them; nothing when there are none.
    std::optional<Heaviest> heaviest() const;

private:
    struct Source {
        using allocator_type = std::pmr::polymorphic_allocator<>;
        explicit Source(const allocator_type& memory = {}) : endable(memory) {}
        Source(const Source& other, const allocator_type& memory)
            : count(other.count), endable(other.endable, memory), serial(other.serial) {}
        Source(Source&& other, const allocator_type& memory)
            : count(other.count), endable(std::move(other.endable), memory), serial(other.serial) {}
        unsigned count = 0;               // every process, the spared too
        std::pmr::set<Ticket> endable;    // the others, oldest first
        std::uint64_t serial = 0;         // tells equally heavy sources apart
    };
    struct Rank {
        unsigned endable = 0;
        std::uint64_t serial = 0;
        bool operator<(const Rank& other) const {
            if (endable != other.endable) return endable < other.endable;
            return serial > other.serial;  // the earlier source ranks higher among equals
        }
    };
    using Sources = std::pmr::unordered_map<AddressBlock, Source, SourceBlockHash>;
    void rerank(Sources::iterator it, unsigned endableBefore);

    Sources m_sources;
    std::pmr::unordered_map<Ticket, std::pair<AddressBlock, bool>> m_tickets;  // its source, and whether spared
    std::pmr::map<Rank, AddressBlock> m_ranks;  // sources with endable processes
    std::uint64_t m_serial = 0;
    unsigned m_total = 0;
};
