// One service-log line per interval for something that may happen at every
// connection (a refusal, a pause), with how often it happened since the last line.
#pragma once

#include <chrono>
#include <cstdint>

class lmIntervalNote {
public:
    using Clock = std::chrono::steady_clock;

    explicit lmIntervalNote(Clock::duration interval = std::chrono::seconds(60)) : m_interval(interval) {}

    // Counts one occurrence; true when a line is due, with `count` the
    // occurrences since the last line, this one included.
    bool due(Clock::time_point now, std::uint64_t& count) {
        ++m_count;
        if (m_logged && now - m_last < m_interval) return false;
        m_logged = true;
        m_last = now;
        count = m_count;
        m_count = 0;
        return true;
    }

private:
    Clock::duration m_interval;
    Clock::time_point m_last{};
    bool m_logged = false;
    std::uint64_t m_count = 0;
};
