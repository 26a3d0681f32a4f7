// How much of its clients' unfinished messages the log monitor holds in memory,
// and who may go on sending while it holds too much.
//
// A message is handed to the sink the moment its last byte arrives; only the
// part of a message still under way is held, and a client that sends most of a
// long message and stops would hold it for as long as it likes. The budget
// keeps the sum of those parts near the cap:
//
// - A message longer than the cap could never be held whole: its client is
//   dropped at the header (maxMessage), so one client alone never exceeds the
//   cap and never waits for room that cannot come.
// - Under the cap every client is read.
// - At the cap, the clients holding a large part (one read, 64 KiB, or more)
//   are no longer read, so that small events, which pass through without being
//   held, keep flowing. One of the paused clients at a time, the finisher, goes
//   on so that long messages complete one after the other instead of blocking
//   each other; the finisher's turn passes to the next such client (in
//   descriptor order) when it sends nothing for a second or its message is done.
//   Everybody is read again as soon as the held bytes are back under the cap.
// - The held bytes can therefore pass the cap by the rest of the finisher's
//   message and by small clients' tails; at the hard limit (the cap plus one
//   longest message) the newest client holding a large part (else the newest
//   holding any) is dropped, its unfinished message lost, until the held bytes
//   are under the hard limit again.
//
// Complete messages are never held here, so nothing the sink was given is lost.
// The budget only decides; the monitor carries out its plan.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

class lmBufferBudget {
public:
    using Clock = std::chrono::steady_clock;

    // A client holding this much is paused at the cap; a smaller part is one read's tail.
    static constexpr std::uint64_t kLargeHold = 64 * 1024;
    // A finisher that sends nothing for this long gives its turn to the next.
    static constexpr Clock::duration kTurn = std::chrono::seconds(1);

    // `maxMessageLength`: the longest message the framing allows at all.
    lmBufferBudget(std::uint64_t cap, std::uint32_t maxMessageLength);

    std::uint64_t cap() const { return m_cap; }
    std::uint64_t hardLimit() const { return m_cap + m_maxMessage; }
    // The longest message a client may announce: the framing's limit or the cap, whichever is smaller.
    std::uint32_t maxMessage() const { return m_maxMessage; }
    std::uint64_t held() const { return m_total; }
    bool underPressure() const { return m_pressure; }
    bool paused(int client) const;

    // After a read that brought data: the client now holds `heldBytes` of an
    // unfinished message of which `missingBytes` are still to come.
    void update(int client, std::uint64_t heldBytes, std::uint64_t missingBytes, Clock::time_point now);
    // The client is gone (closed or dropped).
    void forget(int client);

    struct Plan {
        std::vector<int> pause;   // stop reading these
        std::vector<int> resume;  // read these again
        std::vector<int> drop;    // drop these clients (already forgotten here)
        bool pressureBegan = false;
        bool pressureEnded = false;
    };
    // What to change now; call after every update and when nextDeadline() passes.
    Plan rebalance(Clock::time_point now);
    // When the finisher's turn runs out, if there is one.
    Clock::time_point nextDeadline() const;

private:
    struct Entry {
        std::uint64_t held = 0;
        std::uint64_t missing = 0;
        std::uint64_t order = 0;  // when the client first held anything: higher is newer
        Clock::time_point lastProgress{};
        bool paused = false;
    };
    void chooseFinisher(Clock::time_point now);
    bool large(const Entry& e) const { return e.held >= kLargeHold; }

    std::uint64_t m_cap;
    std::uint32_t m_maxMessage;
    std::uint64_t m_total = 0;
    std::uint64_t m_nextOrder = 0;
    bool m_pressure = false;
    int m_finisher = -1;
    Clock::time_point m_turnStart{};
    std::map<int, Entry> m_clients;  // every client that has sent data, by descriptor
};
