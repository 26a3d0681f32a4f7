// The memory of the listener's own tables: the connections it holds, its
// connection processes and their engines, and its counts by source. It is made
// once, when the listener starts serving, sized for the connections its settings
// allow, and marked not to be inherited: a fork copies none of it, and what the
// listener writes there after a fork costs it no copied page. Its pool hands back
// what the tables free to the next connection, so a connection allocates nothing
// from the heap. No connection process reads these tables (its status page reads
// the shared totals and the penalties, which live elsewhere).
#pragma once

#include <cstddef>
#include <memory_resource>

class ListenerMemory {
public:
    // Room for `bytes`; past them (or when the system gives no such mapping), the heap's.
    explicit ListenerMemory(size_t bytes);
    ~ListenerMemory();
    ListenerMemory(const ListenerMemory&) = delete;
    ListenerMemory& operator=(const ListenerMemory&) = delete;

    std::pmr::memory_resource* resource() { return &m_pool; }

private:
    void* m_base = nullptr;
    size_t m_size = 0;
    std::pmr::monotonic_buffer_resource m_room;
    std::pmr::unsynchronized_pool_resource m_pool;
};
