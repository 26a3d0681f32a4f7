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

// The service's count of accepted and refused logins, as the status page shows it.
class LoginCounter {
public:
    LoginCounter() = default;
    ~LoginCounter();
    LoginCounter(const LoginCounter&) = delete;
    LoginCounter& operator=(const LoginCounter&) = delete;

    // From now on counts into memory shared with every process forked later.
    // Without such memory each process keeps its own count.
    void share();
    void count(bool accepted);
    std::uint64_t served() const;
    std::uint64_t rejected() const;

private:
    ServiceTotals* m_shared = nullptr;
    std::uint64_t m_served = 0;
    std::uint64_t m_rejected = 0;
};
