/*
 * Keeps the earliest due time and turns it into a wait, measured from the `now` given at
 * construction, not from a new clock reading.
 */
#include "util/wake_up.h"

#include <algorithm>
#include <climits>

// Compared by subtraction, because now + longest could overflow.
WakeUp::WakeUp(Clock::time_point now, Clock::duration longest)
    : m_now(now), m_earliest(longest == Clock::duration::max() || now > Clock::time_point::max() - longest
                                 ? Clock::time_point::max()
                                 : now + longest) {}

void WakeUp::at(Clock::time_point when) { m_earliest = std::min(m_earliest, when); }

int WakeUp::milliseconds() const {
    if (m_earliest == Clock::time_point::max()) return -1;
    if (m_earliest <= m_now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_earliest - m_now).count();
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

const timespec* WakeUp::timeout() {
    const int ms = milliseconds();
    if (ms < 0) return nullptr;
    // 1500 ms becomes 1 s and 500000000 ns.
    m_timeout = {ms / 1000, (ms % 1000) * 1000L * 1000L};
    return &m_timeout;
}
