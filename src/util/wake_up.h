// When a serving loop next has something to do. Each part of the loop says when
// it is due next; the loop then waits for its descriptors until the earliest of
// those times, and no longer.
#pragma once

#include <time.h>

#include <chrono>

class WakeUp {
public:
    using Clock = std::chrono::steady_clock;

    // `longest`: the wait never exceeds it (duration::max() for no bound).
    explicit WakeUp(Clock::time_point now, Clock::duration longest = Clock::duration::max());

    Clock::time_point now() const { return m_now; }
    // Something falls due at `when`; time_point::max() is never.
    void at(Clock::time_point when);
    // True when `when` has come (or passed).
    bool reached(Clock::time_point when) const { return when <= m_now; }

    // The wait in milliseconds, rounded up so that the loop wakes once the time
    // has come, not just before it; -1 when nothing falls due and nothing bounds it.
    int milliseconds() const;
    // The same for ppoll: null when it may wait for ever.
    const timespec* timeout();

private:
    Clock::time_point m_now;
    Clock::time_point m_earliest;
    timespec m_timeout{};
};
