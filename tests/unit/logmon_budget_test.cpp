// The log monitor's budget for unfinished messages: who is read, paused, given the turn or dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_client.h"
#include "logmon/buffer_budget.h"
#include "logmon/interval_note.h"
#include "logmon/logmon.h"

namespace {

using Clock = lmBufferBudget::Clock;
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kLarge = lmBufferBudget::kLargeHold;

std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The clients the budget has paused, among 0..99.
std::vector<int> pausedOf(const lmBufferBudget& b) {
    std::vector<int> out;
    for (int c = 0; c < 100; ++c)
        if (b.paused(c)) out.push_back(c);
    return out;
}

}  // namespace

TEST(LogBufferBudget, LongestMessageIsTheFramingLimitOrTheCap) {
    EXPECT_EQ(lmBufferBudget(64 * MiB, lmClient::kMaxMessageLength).maxMessage(), lmClient::kMaxMessageLength);
    EXPECT_EQ(lmBufferBudget(4 * MiB, lmClient::kMaxMessageLength).maxMessage(), 4 * MiB);
    EXPECT_EQ(lmBufferBudget(4 * MiB, lmClient::kMaxMessageLength).hardLimit(), 8 * MiB);
}

// Under the cap nobody waits; at the cap the large holders wait but one, small ones go on; under it again all go.
TEST(LogBufferBudget, AtTheCapLargeHoldersWaitButOneAndSmallOnesGoOn) {
    lmBufferBudget b(4 * MiB, lmClient::kMaxMessageLength);
    auto t = Clock::now();
    b.update(5, 1 * MiB, 2 * MiB, t);
    b.update(6, 1 * MiB, 2 * MiB, t);
    b.update(7, 100, 50, t);  // a small event's tail
    auto plan = b.rebalance(t);
    EXPECT_TRUE(plan.pause.empty() && plan.resume.empty() && plan.drop.empty());
    EXPECT_FALSE(plan.pressureBegan);
    EXPECT_EQ(b.held(), 2 * MiB + 100);

    b.update(8, 3 * MiB, 1 * MiB, t);
    plan = b.rebalance(t);
    EXPECT_TRUE(plan.pressureBegan);
    EXPECT_TRUE(b.underPressure());
    // The finisher is the first large holder in descriptor order; the other large ones wait.
    EXPECT_EQ(sorted(plan.pause), (std::vector<int>{6, 8}));
    EXPECT_EQ(pausedOf(b), (std::vector<int>{6, 8}));
    EXPECT_TRUE(plan.drop.empty());

    // The finisher completes its message: still at the cap, so the turn goes to the next large holder.
    b.update(5, 0, 0, t);
    plan = b.rebalance(t);
    EXPECT_FALSE(plan.pressureBegan || plan.pressureEnded);
    EXPECT_EQ(plan.resume, std::vector<int>{6});
    EXPECT_TRUE(plan.pause.empty());

    // Under the cap again: everybody is read.
    b.forget(8);
    plan = b.rebalance(t);
    EXPECT_TRUE(plan.pressureEnded);
    EXPECT_FALSE(b.underPressure());
    EXPECT_TRUE(pausedOf(b).empty());
    EXPECT_EQ(plan.resume, std::vector<int>{});  // 8 is gone, 6 was already being read
}

// Two long messages that together pass the cap never block each other: one finishes, then the other.
TEST(LogBufferBudget, LongMessagesFinishOneAfterTheOther) {
    lmBufferBudget b(4 * MiB, lmClient::kMaxMessageLength);
    auto t = Clock::now();
    b.update(3, 2 * MiB, 2 * MiB, t);
    b.update(4, 2 * MiB, 2 * MiB, t);
    b.rebalance(t);
    ASSERT_EQ(pausedOf(b), std::vector<int>{4});
    for (std::uint64_t got = 2 * MiB; got < 4 * MiB; got += kLarge) {
        b.update(3, got, 4 * MiB - got, t);
        b.rebalance(t);
        ASSERT_EQ(pausedOf(b), std::vector<int>{4});
        ASSERT_LT(b.held(), b.hardLimit());
    }
    b.update(3, 0, 0, t);  // done and handed to the sink
    b.rebalance(t);
    EXPECT_TRUE(pausedOf(b).empty());
    EXPECT_FALSE(b.underPressure());
}

// A finisher that sends nothing gives the turn on after a second, round the large holders in descriptor order.
TEST(LogBufferBudget, SilentFinisherPassesTheTurn) {
    lmBufferBudget b(4 * MiB, lmClient::kMaxMessageLength);
    auto t = Clock::now();
    for (int c : {10, 11, 12}) b.update(c, 2 * MiB, MiB, t);
    b.update(13, 10, 10, t);
    b.rebalance(t);
    EXPECT_EQ(pausedOf(b), (std::vector<int>{11, 12}));
    EXPECT_EQ(b.nextDeadline(), t + lmBufferBudget::kTurn);

    // Progress within the turn keeps it.
    b.update(10, 2 * MiB + 1, MiB - 1, t + std::chrono::milliseconds(900));
    b.rebalance(t + std::chrono::milliseconds(1500));
    EXPECT_EQ(pausedOf(b), (std::vector<int>{11, 12}));

    auto later = t + std::chrono::milliseconds(1900);
    auto plan = b.rebalance(later);
    EXPECT_EQ(plan.pause, std::vector<int>{10});
    EXPECT_EQ(plan.resume, std::vector<int>{11});
    later += lmBufferBudget::kTurn;
    b.rebalance(later);
    EXPECT_EQ(pausedOf(b), (std::vector<int>{10, 11}));
    later += lmBufferBudget::kTurn;
    b.rebalance(later);
    EXPECT_EQ(pausedOf(b), (std::vector<int>{11, 12}));  // round to the first again
    EXPECT_FALSE(b.paused(13));                          // small: never waits
}

// Past the cap plus one longest message, the newest large holder goes first, then the newest holding anything.
TEST(LogBufferBudget, HardLimitDropsTheNewestHolder) {
    lmBufferBudget b(2 * MiB, lmClient::kMaxMessageLength);  // hard limit 4 MiB
    auto t = Clock::now();
    b.update(20, MiB, MiB, t);       // oldest
    b.update(9, MiB, MiB, t);
    b.update(30, 1000, 10, t);       // small, newer than both
    b.update(15, 1500 * 1024, 1, t);  // newest large
    auto plan = b.rebalance(t);
    EXPECT_TRUE(plan.drop.empty());
    b.update(20, 2 * MiB - 1, 1, t);  // a read just before it waited brings the total past 4 MiB
    plan = b.rebalance(t);
    EXPECT_EQ(plan.drop, std::vector<int>{15});
    EXPECT_LT(b.held(), b.hardLimit());
    EXPECT_FALSE(b.paused(15));

    lmBufferBudget s(1 * MiB, lmClient::kMaxMessageLength);  // only small holders: the newest of them
    for (int c = 40; c < 80; ++c) s.update(c, kLarge - 1, 1, t);
    plan = s.rebalance(t);
    EXPECT_EQ(plan.drop, (std::vector<int>{79, 78, 77, 76, 75, 74, 73, 72}));
    EXPECT_LT(s.held(), s.hardLimit());
}

TEST(LogBufferBudget, ForgetReleasesTheClientsPart) {
    lmBufferBudget b(4 * MiB, lmClient::kMaxMessageLength);
    auto t = Clock::now();
    b.update(1, 3 * MiB, MiB, t);
    b.update(2, 2 * MiB, MiB, t);
    b.rebalance(t);
    EXPECT_TRUE(b.underPressure());
    b.forget(1);
    b.forget(1);
    b.forget(99);
    EXPECT_EQ(b.held(), 2 * MiB);
    auto plan = b.rebalance(t);
    EXPECT_TRUE(plan.pressureEnded);
    EXPECT_EQ(plan.resume, std::vector<int>{2});
}

// What a client holds of an unfinished message, and the longest message it may announce.
TEST(LogBufferBudget, ClientReportsWhatItHolds) {
    lmClient client(-1, 1000);
    const std::string stream = kesu::logOpening("1", "p") + kesu::frameLogMessage(std::string(600, 'x'));
    ASSERT_TRUE(client.consume(stream.data(), stream.size() - 100, nullptr));
    EXPECT_EQ(client.heldBytes(), 500u);
    EXPECT_EQ(client.missingBytes(), 100u);
    ASSERT_TRUE(client.consume(stream.data() + stream.size() - 100, 100, nullptr));
    EXPECT_EQ(client.heldBytes(), 0u);
    EXPECT_EQ(client.missingBytes(), 0u);
    ASSERT_TRUE(client.consume("\0\0", 2, nullptr));
    EXPECT_EQ(client.heldBytes(), 2u);  // half a header

    lmClient small(-1, 1000);
    const std::string tooLong = kesu::frameLogMessage(std::string(1001, 'x'));
    EXPECT_FALSE(small.consume(tooLong.data(), tooLong.size(), nullptr));
    EXPECT_EQ(small.dropReason(), "message length 1001 exceeds 1000 bytes");
    lmClient capped(-1, 0xffffffffu);  // never past what the framing allows
    const std::string huge("\x01\x00\x00\x01", 4);
    EXPECT_FALSE(capped.consume(huge.data(), huge.size(), nullptr));
}

TEST(LogIntervalNote, OneLinePerIntervalWithTheCountSinceTheLast) {
    lmIntervalNote note(std::chrono::seconds(60));
    auto t = lmIntervalNote::Clock::now();
    std::uint64_t count = 0;
    EXPECT_TRUE(note.due(t, count));
    EXPECT_EQ(count, 1u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(note.due(t + std::chrono::seconds(30), count));
    EXPECT_TRUE(note.due(t + std::chrono::seconds(61), count));
    EXPECT_EQ(count, 6u);
    EXPECT_FALSE(note.due(t + std::chrono::seconds(62), count));
}
