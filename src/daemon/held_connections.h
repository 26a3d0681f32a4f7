// Connections the listener has accepted but made no process for yet: each is
// held, costing a descriptor and a slot, until it is readable (the client
// always speaks first), and closed when it says nothing within the handshake
// time. The slots are made in advance, as many as may be held, and the held
// connections are kept in the order they were accepted, so the next to time out
// is always the first.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <vector>

#include "util/inet_address.h"
#include "util/unique_fd.h"

class HeldConnections {
public:
    using Clock = std::chrono::steady_clock;

    struct Held {
        UniqueFd socket;
        Endpoint peer;
        std::optional<AddressBlock> counted;  // the source block it counts against (none for a balancer's)
        Clock::time_point acceptedAt;
        bool spoke = false;  // readable with bytes waiting; otherwise it ended, or failed, without a byte
        std::uint64_t login = 0;  // once admitted, its ticket among the processes in their login
    };

    // Its slots in `memory` (the listener's own).
    explicit HeldConnections(std::pmr::memory_resource* memory = std::pmr::get_default_resource());
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // How many may be held; the slots for them are made now (a smaller limit frees none of those made).
    void setCapacity(size_t capacity);
    size_t size() const { return m_size; }
    bool full() const { return m_size >= m_capacity; }

    // Holds an accepted connection until it is readable; false (and the socket
    // back in `held`) when the table is full or it cannot be watched.
    bool hold(Held& held);

    // Readable when some held connection is; the listener waits on it.
    int readyFd() const { return m_epoll.get(); }
    // The connections that have become readable since the last call, taken out of
    // the table; valid until the next call of either.
    std::pmr::vector<Held>& takeReady();
    // The connections accepted before `deadline`, taken out of the table (the oldest first), likewise.
    std::pmr::vector<Held>& takeAcceptedBefore(Clock::time_point deadline);
    // When the oldest held connection was accepted (nothing when none is held).
    std::optional<Clock::time_point> oldest() const;

private:
    static constexpr std::uint32_t kNone = ~0u;
    struct Slot {
        Held held;
        std::uint32_t older = kNone, newer = kNone;  // accept order among the held
        std::uint32_t generation = 0;
        bool used = false;
    };
    Held release(std::uint32_t index);

    UniqueFd m_epoll;
    std::pmr::vector<Slot> m_slots;
    std::pmr::vector<std::uint32_t> m_free;
    size_t m_capacity = 0;
    size_t m_size = 0;
    std::uint32_t m_oldest = kNone, m_newest = kNone;
    std::pmr::vector<epoll_event> m_events;
    std::pmr::vector<Held> m_taken;  // what the last take handed out
};
