// Local time for the system log's time stamps, read from the C library's time
// zone ahead of time, so that a process forked later formats its stamps with
// arithmetic alone: no zone lookup, no lock, no page of the library's zone
// state written.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <ctime>

class LocalClock {
public:
    // The offsets from UTC from a day before `now` to about a year after it, with
    // every change between (the zone read again first, as tzset(3) does).
    void prepare(std::time_t now);
    // Prepares again when `now` is near the end of what was prepared (or before its start).
    void keepCurrent(std::time_t now);
    bool covers(std::time_t t) const { return m_count > 0 && t >= m_spans[0].from && t < m_until; }

    // "Mmm dd hh:mm:ss" in local time, the day padded with a blank ("Jan  4 13:16:14"),
    // in English whatever the locale; from the C library where `t` is not covered.
    static constexpr size_t kStampSize = 15;
    void stamp(std::time_t t, char (&out)[kStampSize]) const;

private:
    struct Span {
        std::time_t from = 0;
        long offset = 0;  // seconds east of UTC
    };
    static constexpr size_t kMostSpans = 64;
    Span m_spans[kMostSpans];
    size_t m_count = 0;
    std::time_t m_until = 0;
};

// The stamp of the broken-down time `tm` (its month, day, hour, minute and second).
void formatStamp(const std::tm& tm, char (&out)[LocalClock::kStampSize]);

// std::chrono::steady_clock::now(), read as that clock reads it (CLOCK_MONOTONIC)
// but without a call into the C++ library, whose code a connection process
// would otherwise fault in for this alone.
inline std::chrono::steady_clock::time_point steadyNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                         std::chrono::nanoseconds(now.tv_nsec)));
}
