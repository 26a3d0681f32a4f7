// Service-log lines that a flood would otherwise repeat once per connection:
// the first event of a kind (a source's refusals, failed accepts) in an interval
// is written at once, the rest are counted and summed up in one line when the
// interval ends. Only a bounded number of kinds is kept apart; beyond them
// events are counted together under one catch-all kind.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

class SummarisedLog {
public:
    explicit SummarisedLog(std::time_t interval = 10, size_t maxKinds = 1024, std::string otherKinds = "other sources")
        : m_interval(interval), m_maxKinds(maxKinds), m_other(std::move(otherKinds)) {}

    // Counts an event of `kind`; true when it is the first of its interval and
    // so to be written now (under `kind`; see `kindFor`).
    bool note(const std::string& kind, std::time_t now);
    // The name an event of `kind` is counted under (the catch-all when the table is full).
    std::string kindFor(const std::string& kind) const;

    struct Summary {
        std::string kind;
        std::uint64_t more = 0;  // events after the first one of the interval
    };
    // The intervals that have ended by `now` with more than their first event; they are forgotten.
    std::vector<Summary> due(std::time_t now);
    // When the next interval ends, if any is open.
    std::optional<std::time_t> nextDue() const;
    std::time_t interval() const { return m_interval; }
    // Intervals begun from now on last `interval` seconds; those already open keep their end.
    void setInterval(std::time_t interval) { m_interval = interval; }

private:
    struct Open {
        std::time_t ends = 0;
        std::uint64_t more = 0;
    };
    std::time_t m_interval;
    size_t m_maxKinds;
    std::string m_other;
    std::map<std::string, Open> m_open;
    std::vector<Summary> m_ready;  // ended intervals met again before they were collected
};
