// When a serving loop wakes: the earliest of what falls due, rounded up, never past its bound.
#include <gtest/gtest.h>

#include <chrono>

#include "util/wake_up.h"

using namespace std::chrono_literals;
using Clock = WakeUp::Clock;

// A table of cases drives one wake-up each, and a second part checks when a due time counts as
// reached.
TEST(WakeUp, TheEarliestDueTimeRoundedUp) {
    // One reading of the clock serves the wake-up and the due times alike, so the expected figures
    // are exact however slowly the test runs.
    const Clock::time_point now = Clock::now();
    struct Case {
        const char* name;
        std::initializer_list<Clock::duration> due;
        Clock::duration longest;
        int ms;
    } cases[] = {
        {"nothing due, no bound", {}, Clock::duration::max(), -1},
        {"nothing due, bounded", {}, 60s, 60000},
        {"the earliest of several", {5s, 250ms, 3s}, 60s, 250},
        {"a part of a millisecond waits the whole one", {1500us}, 60s, 2},
        {"past or now: no wait", {-3s, 10s}, 60s, 0},
        {"bounded below what falls due", {90s}, 60s, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WakeUp wake(now, c.longest);
        for (Clock::duration d : c.due) wake.at(now + d);
        wake.at(Clock::time_point::max());  // never due: changes nothing
        EXPECT_EQ(wake.milliseconds(), c.ms);
        const timespec* timeout = wake.timeout();
        if (c.ms < 0) {
            EXPECT_EQ(timeout, nullptr);
        } else {
            ASSERT_NE(timeout, nullptr);
            EXPECT_EQ(timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000, c.ms);
            // The division above would let 2300000 ns pass as 2 ms; the remainder shows that whole
            // milliseconds came out.
            EXPECT_EQ(timeout->tv_nsec % 1000000, 0);
        }
    }
    // A time equal to the wake-up's own now already counts as reached; one millisecond later does
    // not.
    const WakeUp wake(now);
    EXPECT_TRUE(wake.reached(now));
    EXPECT_TRUE(wake.reached(now - 1ms));
    EXPECT_FALSE(wake.reached(now + 1ms));
    EXPECT_FALSE(wake.reached(Clock::time_point::max()));
}
