// Login totals shared by the listener and all its connection processes.
#pragma once

#include <atomic>
#include <cstdint>

// Lives in an anonymous shared mapping made before the first connection
// process is forked, so every process counts into the same figures.
struct ServiceTotals {
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> rejected{0};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "totals shared between processes need lock-free atomics");

// A zeroed block in shared memory; null when the mapping cannot be made.
ServiceTotals* createServiceTotals();
void releaseServiceTotals(ServiceTotals* totals);
