#include "util/arena.h"

#include <cstdint>

#include "util/login_path.h"

LOGIN_PATH void* Arena::do_allocate(size_t bytes, size_t alignment) {
    if (!m_armed) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    const auto next = reinterpret_cast<std::uintptr_t>(m_next);
    const std::uintptr_t aligned = (next + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    if (bytes <= static_cast<size_t>(m_end - m_next) && aligned - next <= static_cast<size_t>(m_end - m_next) - bytes) {
        m_next = reinterpret_cast<char*>(aligned) + bytes;
        return reinterpret_cast<char*>(aligned);
    }
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
}

LOGIN_PATH void Arena::do_deallocate(void* p, size_t bytes, size_t alignment) {
    // The buffer's bytes stay handed out until the arena goes; the heap's go back.
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (at >= reinterpret_cast<std::uintptr_t>(m_begin) && at < reinterpret_cast<std::uintptr_t>(m_end)) return;
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
}
