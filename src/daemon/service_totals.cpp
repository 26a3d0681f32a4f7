#include "daemon/service_totals.h"

#include <sys/mman.h>

#include <new>

LoginCounter::~LoginCounter() {
    if (m_shared == nullptr) return;
    m_shared->~ServiceTotals();
    ::munmap(m_shared, sizeof(ServiceTotals));
}

void LoginCounter::share() {
    if (m_shared != nullptr) return;
    void* mem = ::mmap(nullptr, sizeof(ServiceTotals), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) m_shared = new (mem) ServiceTotals();
}

void LoginCounter::count(bool accepted) {
    if (accepted) {
        ++m_served;
        if (m_shared) m_shared->served.fetch_add(1, std::memory_order_relaxed);
    } else {
        ++m_rejected;
        if (m_shared) m_shared->rejected.fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint64_t LoginCounter::served() const {
    return m_shared ? m_shared->served.load(std::memory_order_relaxed) : m_served;
}

std::uint64_t LoginCounter::rejected() const {
    return m_shared ? m_shared->rejected.load(std::memory_order_relaxed) : m_rejected;
}
