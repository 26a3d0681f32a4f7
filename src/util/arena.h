// An arena: a memory resource that hands out the bytes of one buffer in order
// and takes none of them back, then the heap's once the buffer is used up. The
// listener makes one the default resource before its first fork, unarmed (it
// hands everything to the heap); a connection process arms it, so that what a
// login builds (its log lines, its summary, the engine's plan) lies in a few
// pages of its own instead of across the heap it shares with the listener, and
// the process writes no page of the C++ library's to get there.
#pragma once

#include <cstddef>
#include <memory_resource>

class Arena final : public std::pmr::memory_resource {
public:
    // Unarmed until arm().
    Arena(void* buffer, size_t size) noexcept
        : m_begin(static_cast<char*>(buffer)), m_next(m_begin), m_end(m_begin + size) {}
    void arm() noexcept { m_armed = true; }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // Bytes handed out of the buffer so far.
    size_t used() const noexcept { return static_cast<size_t>(m_next - m_begin); }

private:
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void* p, size_t bytes, size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    char* m_begin;
    char* m_next;
    char* m_end;
    bool m_armed = false;
};
