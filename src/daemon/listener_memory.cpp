/*
 * Layers a recycling pool over a bump buffer on one private mapping, turning to the heap when the
 * mapping is missing or used up.
 */
#include "daemon/listener_memory.h"

#include <sys/mman.h>

namespace {

void* mapRoom(size_t bytes) {
    // Reserved, not committed: only what the tables touch becomes resident.
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (::madvise(base, bytes, MADV_DONTFORK) != 0) {
        ::munmap(base, bytes);
        return nullptr;
    }
    return base;
}

}  // namespace

ListenerMemory::ListenerMemory(size_t bytes)
    : m_base(mapRoom(bytes)),
      m_size(m_base != nullptr ? bytes : 0),
      m_room(m_base, m_size, std::pmr::new_delete_resource()),
      m_pool(&m_room) {}

ListenerMemory::~ListenerMemory() {
    // The pool's blocks live in the mapping, and member destructors run after this body, so both
    // are emptied before the unmap.
    m_pool.release();
    m_room.release();
    if (m_base != nullptr) ::munmap(m_base, m_size);
}
