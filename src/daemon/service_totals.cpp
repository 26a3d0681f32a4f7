#include "daemon/service_totals.h"

#include <sys/mman.h>

#include <new>

#include "daemon/ukesud.h"

ServiceTotals* createServiceTotals() {
    void* mem = ::mmap(nullptr, sizeof(ServiceTotals), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    return new (mem) ServiceTotals();
}

void releaseServiceTotals(ServiceTotals* totals) {
    if (totals == nullptr) return;
    totals->~ServiceTotals();
    ::munmap(totals, sizeof(ServiceTotals));
}

void CKesuD::countLogin(bool accepted) {
    if (accepted) {
        ++m_loginCount;
        if (m_totals) m_totals->served.fetch_add(1, std::memory_order_relaxed);
    } else {
        ++m_failCount;
        if (m_totals) m_totals->rejected.fetch_add(1, std::memory_order_relaxed);
    }
}
