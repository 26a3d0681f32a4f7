// Admission before login: the caps and their early drop, the cap shared between
// sources, sources as blocks, penalties and the bounded table that holds them, the exempt list, the
// summarised refusal lines, the connections held before their first byte, and
// the login-phase line with its messages, answers and the engine's descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "daemon/admission.h"
#include "daemon/held_connections.h"
#include "daemon/login_phase.h"
#include "daemon/login_shares.h"
#include "daemon/penalty_table.h"
#include "daemon/refusal_log.h"
#include "util/inet_address.h"

namespace {

InetAddress addr(const char* text) { return *parseInetAddress(text); }

AdmissionSettings settingsWith(StartupLimits cap, unsigned perSource, const char* penalties = "no",
                               const char* exempt = "", NetBlockSize blocks = {}) {
    AdmissionSettings s;
    s.maxStartups = cap;
    s.perSource = perSource;
    s.penalties = *parsePenalties(penalties);
    s.exempt = *parseAddressList(exempt);
    s.blockSize = blocks;
    return s;
}

}  // namespace

// With `inLogin` connections counted (each from its own source), what a new one meets for each draw.
TEST(Admission, GlobalCapDropsAGrowingShareBetweenStartAndFull) {
    const struct {
        StartupLimits cap;
        unsigned inLogin;
        unsigned draw;
        Refusal expected;
    } cases[] = {
        {{10, 30, 20}, 9, 0, Refusal::None},        // below start: never
        {{10, 30, 20}, 10, 29, Refusal::GlobalCap},  // at start: 30 per cent
        {{10, 30, 20}, 10, 30, Refusal::None},
        {{10, 30, 20}, 15, 64, Refusal::GlobalCap},  // half way: 65 per cent
        {{10, 30, 20}, 15, 65, Refusal::None},
        {{10, 30, 20}, 19, 92, Refusal::GlobalCap},  // 30 + 70 * 9 / 10 = 93
        {{10, 30, 20}, 19, 93, Refusal::None},
        {{10, 30, 20}, 20, 99, Refusal::GlobalCap},  // full: all
        {{10, 30, 20}, 25, 99, Refusal::GlobalCap},
        {{5, 100, 5}, 4, 99, Refusal::None},         // one number
        {{5, 100, 5}, 5, 99, Refusal::GlobalCap},
        {{5, 0, 10}, 5, 0, Refusal::None},           // rate 0 at start
    };
    for (const auto& c : cases) {
        Admission admission(settingsWith(c.cap, 0));
        for (unsigned i = 0; i < c.inLogin; ++i) {
            InetAddress a = addr("10.0.0.0");
            a.bytes[2] = static_cast<std::uint8_t>(i >> 8);
            a.bytes[3] = static_cast<std::uint8_t>(i);
            admission.enter(a);
        }
        EXPECT_EQ(admission.admit(addr("192.0.2.1"), 0, c.draw), c.expected)
            << c.cap.start << ":" << c.cap.rate << ":" << c.cap.full << " in login " << c.inLogin << " draw " << c.draw;
    }
}

// How MaxStartups is shared between sources: with the processes in their login held as `holding` says (source,
// how many), what a connection that has spoken meets from `newcomer` (empty: a balancer's) for draw 0 (a drop
// wherever the early drop applies), and whose oldest process it is taken in place of.
TEST(Admission, TheCapIsSharedSoThatASourceWithFewIsServed) {
    struct Holding {
        const char* source;
        unsigned count;
    };
    const struct {
        const char* what;
        StartupLimits cap;
        std::vector<Holding> holding;
        const char* newcomer;
        Refusal expected;
        const char* displaced;  // whose oldest makes room (nullptr: nobody's)
        const char* exempt = "";
        NetBlockSize blocks = {};
    } cases[] = {
        {"below start: all in", {20, 30, 40}, {{"10.0.0.1", 19}}, "10.0.0.1", Refusal::None, nullptr},
        {"early drop: a source with few skips it", {10, 30, 20}, {{"10.0.0.1", 10}, {"10.0.0.2", 2}}, "192.0.2.1",
         Refusal::None, nullptr},
        {"early drop: the heavy source meets it", {10, 30, 20}, {{"10.0.0.1", 10}, {"10.0.0.2", 2}}, "10.0.0.1",
         Refusal::GlobalCap, nullptr},
        {"early drop: at half the average with this one, still few", {10, 30, 20}, {{"10.0.0.1", 10}, {"10.0.0.2", 2}},
         "10.0.0.2", Refusal::None, nullptr},
        {"early drop: a flood from as many sources as there is room, all alike", {10, 30, 20},
         {{"10.0.0.1", 1}, {"10.0.0.2", 1}, {"10.0.0.3", 1}, {"10.0.0.4", 1}, {"10.0.0.5", 1}, {"10.0.0.6", 1},
          {"10.0.0.7", 1}, {"10.0.0.8", 1}, {"10.0.0.9", 1}, {"10.0.0.10", 1}, {"10.0.0.11", 1}, {"10.0.0.12", 1}},
         "192.0.2.1", Refusal::GlobalCap, nullptr},
        {"full: a source with few takes the heaviest's oldest", {10, 30, 20},
         {{"10.0.0.2", 4}, {"10.0.0.1", 14}, {"10.0.0.3", 2}}, "192.0.2.1", Refusal::None, "10.0.0.1"},
        {"full: so does one that holds a little already", {10, 30, 20}, {{"10.0.0.1", 18}, {"10.0.0.2", 2}},
         "10.0.0.2", Refusal::None, "10.0.0.1"},
        {"full: the heaviest itself is refused", {10, 30, 20}, {{"10.0.0.1", 18}, {"10.0.0.2", 2}}, "10.0.0.1",
         Refusal::GlobalCap, nullptr},
        {"full of one heavy source: another takes its oldest", {20, 100, 20}, {{"10.0.0.1", 20}}, "192.0.2.1",
         Refusal::None, "10.0.0.1"},
        {"full of one heavy source: that source is refused", {20, 100, 20}, {{"10.0.0.1", 20}}, "10.0.0.1",
         Refusal::GlobalCap, nullptr},
        {"full, sources alike: nobody makes room", {4, 100, 4},
         {{"10.0.0.1", 1}, {"10.0.0.2", 1}, {"10.0.0.3", 1}, {"10.0.0.4", 1}}, "192.0.2.1", Refusal::GlobalCap,
         nullptr},
        {"full: an exempt source is never ended", {20, 100, 20}, {{"10.9.9.9", 20}}, "192.0.2.1", Refusal::GlobalCap,
         nullptr, "10.9.9.9"},
        {"full: the heaviest of the others is", {20, 100, 20}, {{"10.9.9.9", 15}, {"10.0.0.1", 5}}, "192.0.2.1",
         Refusal::None, "10.0.0.1", "10.9.9.9"},
        {"full: an exempt source with few is served as any", {20, 100, 20}, {{"10.0.0.1", 20}}, "10.9.9.9",
         Refusal::None, "10.0.0.1", "10.9.9.9"},
        {"full: an exempt source with many is refused as any", {20, 100, 20}, {{"10.9.9.9", 16}, {"10.0.0.1", 4}},
         "10.9.9.9", Refusal::GlobalCap, nullptr, "10.9.9.9"},
        {"a balancer's connection: no source yet, the early drop", {10, 30, 20}, {{"10.0.0.1", 12}}, "",
         Refusal::GlobalCap, nullptr},
        {"sources as blocks: one of the heavy /24 is heavy", {20, 100, 20}, {{"192.0.2.1", 18}, {"10.0.0.1", 2}},
         "192.0.2.77", Refusal::GlobalCap, nullptr, "", {24, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Admission admission(settingsWith(c.cap, 0, "no", c.exempt, c.blocks));
        std::vector<std::pair<LoginShares::Ticket, std::string>> tickets;
        for (unsigned round = 0;; ++round) {  // one of each source in turn, so ages interleave
            bool any = false;
            for (const Holding& h : c.holding)
                if (round < h.count) {
                    tickets.emplace_back(admission.enter(addr(h.source)).ticket, h.source);
                    any = true;
                }
            if (!any) break;
        }
        const std::optional<InetAddress> newcomer =
            *c.newcomer ? std::optional<InetAddress>(addr(c.newcomer)) : std::nullopt;
        const Admission::Startup got = admission.decideStartup(newcomer, 0);
        EXPECT_EQ(got.refusal, c.expected);
        if (!c.displaced) {
            EXPECT_FALSE(got.displaced);
            continue;
        }
        ASSERT_TRUE(got.displaced);
        // The oldest of the source named.
        const auto oldest =
            std::find_if(tickets.begin(), tickets.end(), [&](const auto& t) { return t.second == c.displaced; });
        EXPECT_EQ(*got.displaced, oldest->first);
    }
}

// Making room goes from oldest to next oldest of the source that holds the most, while the newcomer's source
// stays well under its share; one being ended counts in its login, but no longer in its source's share.
TEST(Admission, RoomIsMadeOldestFirstAndEndsCountUntilGone) {
    Admission admission(settingsWith({20, 100, 20}, 0));
    std::vector<LoginShares::Ticket> heavy;
    for (int i = 0; i < 19; ++i) heavy.push_back(admission.enter(addr("10.0.0.1")).ticket);
    admission.enter(addr("10.0.0.2"));
    const InetAddress light = addr("192.0.2.1");
    for (size_t i = 0; i < 3; ++i) {
        const Admission::Startup got = admission.decideStartup(light, 99);
        ASSERT_TRUE(got.displaced) << i;
        EXPECT_EQ(*got.displaced, heavy[i]);
        admission.ending(*got.displaced);
        EXPECT_EQ(admission.inLogin(), 20u);  // until it has gone
        EXPECT_NE(admission.decideStartup(light, 99).displaced, got.displaced);
        admission.leave(std::nullopt, *got.displaced);
        admission.enterLogin(light);
    }
    // 16, 3 and 1: with one more the light source would hold more than half the average.
    EXPECT_EQ(admission.shareOf(light), 3u);
    EXPECT_EQ(admission.decideStartup(light, 99).refusal, Refusal::GlobalCap);
    const Admission::Startup fresh = admission.decideStartup(addr("198.51.100.1"), 99);
    ASSERT_TRUE(fresh.displaced);
    EXPECT_EQ(*fresh.displaced, heavy[3]);
}

// Which source holds the most, the earlier among equals, with its oldest; the spared count but are never named.
TEST(LoginShares, HeaviestSourceAndItsOldest) {
    LoginShares shares;
    const auto block = [](const char* text) { return sourceBlockOf(addr(text), {}); };
    EXPECT_FALSE(shares.heaviest());
    shares.enter(1, block("10.0.0.1"), false);
    shares.enter(2, block("10.0.0.2"), false);
    shares.enter(3, block("10.0.0.2"), false);
    shares.enter(4, block("10.0.0.1"), false);
    shares.enter(5, block("10.0.0.3"), true);
    shares.enter(6, block("10.0.0.3"), true);
    shares.enter(7, block("10.0.0.3"), true);
    shares.enter(4, block("10.0.0.3"), false);  // a ticket known already changes nothing
    EXPECT_EQ(shares.total(), 7u);
    EXPECT_EQ(shares.sources(), 3u);
    EXPECT_EQ(shares.of(block("10.0.0.3")), 3u);
    auto h = shares.heaviest();
    ASSERT_TRUE(h);
    EXPECT_EQ(sourceText(h->source), "10.0.0.1");  // two each: the first to come
    EXPECT_EQ(h->count, 2u);
    EXPECT_EQ(h->oldest, 1u);
    shares.leave(1);
    h = shares.heaviest();
    ASSERT_TRUE(h);
    EXPECT_EQ(sourceText(h->source), "10.0.0.2");
    EXPECT_EQ(h->oldest, 2u);
    shares.leave(2);
    shares.leave(3);
    shares.leave(99);  // unknown
    h = shares.heaviest();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->oldest, 4u);
    shares.leave(4);
    EXPECT_FALSE(shares.heaviest());  // only the spared are left
    EXPECT_EQ(shares.sources(), 1u);
    for (LoginShares::Ticket t : {5, 6, 7}) shares.leave(t);
    EXPECT_EQ(shares.total(), 0u);
    EXPECT_EQ(shares.sources(), 0u);
}

TEST(Admission, PerSourceCapCountsBlocksAndSparesTheExempt) {
    Admission admission(settingsWith({100, 30, 200}, 2, "no", "192.0.2.9, 2001:db8:9::/48", {24, 64}));
    const InetAddress a = addr("192.0.2.1"), b = addr("192.0.2.200"), other = addr("198.51.100.1");
    const auto countedA = admission.enter(a);
    admission.enter(b);  // the same /24
    EXPECT_EQ(admission.inLoginFrom(a), 2u);
    EXPECT_EQ(admission.admit(addr("192.0.2.77"), 0, 99), Refusal::SourceCap);
    EXPECT_EQ(admission.admit(other, 0, 99), Refusal::None);
    EXPECT_EQ(admission.admit(addr("192.0.2.9"), 0, 99), Refusal::None);  // exempt, though in the full block
    // IPv6 by its /64.
    admission.enter(addr("2001:db8::1"));
    admission.enter(addr("2001:db8::ffff:1"));
    EXPECT_EQ(admission.admit(addr("2001:db8::2:3"), 0, 99), Refusal::SourceCap);
    EXPECT_EQ(admission.admit(addr("2001:db8:0:1::1"), 0, 99), Refusal::None);
    EXPECT_EQ(admission.admit(addr("2001:db8:9::1"), 0, 99), Refusal::None);
    // One leaves: room again; a balancer's connection (no source yet) meets the global cap only.
    admission.leave(countedA);
    EXPECT_EQ(admission.admit(a, 0, 99), Refusal::None);
    EXPECT_EQ(admission.inLogin(), 3u);
    admission.enter(a);
    EXPECT_EQ(admission.admit(std::nullopt, 0, 99), Refusal::None);
    // A connection counted without a source moves onto the source its header names.
    admission.enter(std::nullopt);
    EXPECT_EQ(admission.admitSource(a, 0), Refusal::SourceCap);
    EXPECT_EQ(admission.admitSource(other, 0), Refusal::None);
    const AddressBlock moved = admission.attribute(other);
    EXPECT_EQ(admission.inLoginFrom(other), 1u);
    admission.leave(moved);
    EXPECT_EQ(admission.inLoginFrom(other), 0u);
}

// Charges for how logins ended, the threshold that makes a penalty, its ceiling, and its end.
TEST(Admission, PenaltiesAddUpFromTheirThresholdAndRunOut) {
    Admission admission(settingsWith({100, 30, 200}, 0, "authfail:5s noauth:1s crash:90s min:15s max:60s", "10.9.9.9"));
    const InetAddress a = addr("192.0.2.1");
    std::time_t until = 0;
    EXPECT_FALSE(admission.charge(a, LoginEnd::AuthFailed, 1000, &until));
    EXPECT_FALSE(admission.charge(a, LoginEnd::AuthFailed, 1000, &until));
    EXPECT_EQ(admission.admit(a, 1000, 99), Refusal::None);  // 10 s charged, threshold 15 s
    EXPECT_FALSE(admission.charge(a, LoginEnd::LoggedIn, 1000));
    // A connection that ended without trying to log in (a page, a bad SSL request) costs what a time-out does.
    EXPECT_FALSE(admission.charge(a, LoginEnd::Ended, 1000, &until));
    EXPECT_EQ(until, 1011);
    EXPECT_TRUE(admission.charge(a, LoginEnd::AuthFailed, 1000, &until));
    EXPECT_EQ(until, 1016);
    EXPECT_EQ(admission.admit(a, 1010, 99), Refusal::Penalty);
    EXPECT_EQ(admission.admitSource(a, 1010), Refusal::Penalty);
    EXPECT_TRUE(admission.underPenalty(a, 1010));
    ASSERT_EQ(admission.penalised(1010).size(), 1u);
    EXPECT_EQ(admission.penalised(1010)[0].until, 1016);
    // A crash charges far more, but never beyond the ceiling from now; entering again says nothing new.
    EXPECT_FALSE(admission.charge(a, LoginEnd::Died, 1010, &until));
    EXPECT_EQ(until, 1070);
    EXPECT_EQ(admission.admit(a, 1069, 99), Refusal::Penalty);
    EXPECT_EQ(admission.admit(a, 1070, 99), Refusal::None);  // run out
    EXPECT_TRUE(admission.penalised(1070).empty());
    // Fresh after its end: small charges count again from now.
    EXPECT_FALSE(admission.charge(a, LoginEnd::TimedOut, 2000, &until));
    EXPECT_EQ(until, 2001);
    // The exempt are never charged.
    EXPECT_FALSE(admission.charge(addr("10.9.9.9"), LoginEnd::Died, 2000));
    EXPECT_EQ(admission.admit(addr("10.9.9.9"), 2000, 99), Refusal::None);

    // A table full of refused sources keeps no charge of a new one, and says how many it dropped.
    Admission small(settingsWith({100, 30, 200}, 0, "authfail:15s min:15s max:60s"), 1);
    EXPECT_TRUE(small.charge(a, LoginEnd::AuthFailed, 1000));
    EXPECT_FALSE(small.charge(addr("192.0.2.2"), LoginEnd::AuthFailed, 1000));
    EXPECT_FALSE(small.charge(addr("192.0.2.3"), LoginEnd::AuthFailed, 1000));
    EXPECT_EQ(small.penaltiesNotKept(), 2u);
    EXPECT_EQ(small.admit(addr("192.0.2.2"), 1001, 99), Refusal::None);

    // Off: nothing is charged; a reload that turns them off forgets them.
    Admission off(settingsWith({100, 30, 200}, 0));
    EXPECT_FALSE(off.charge(a, LoginEnd::Died, 0));
    EXPECT_TRUE(admission.charge(a, LoginEnd::Died, 3000));
    admission.configure(settingsWith({100, 30, 200}, 0));
    EXPECT_EQ(admission.admit(a, 3001, 99), Refusal::None);
}

// A full table makes room with the least charged source that is not refused: fresh charges from any number of
// other addresses never free a refused source before its time, and while every place holds a refused source a new
// one's charge is not kept.
TEST(PenaltyTable, AFullTableNeverFreesARefusedSource) {
    PenaltyTable table(3);
    PenaltySettings p = *parsePenalties("authfail:10s min:10s max:100s");
    const NetBlockSize size{};
    const auto src = [&](const char* text) { return sourceBlockOf(addr(text), size); };
    EXPECT_TRUE(table.charge(src("192.0.2.1"), 10, p, 0).entered);  // refused until 10
    table.charge(src("192.0.2.2"), 5, p, 1);                       // charged until 6, not refused
    table.charge(src("192.0.2.3"), 3, p, 1);                       // until 4
    // Four thousand fresh addresses, one small charge each: they push each other (and the least charged) out.
    for (int i = 0; i < 4000; ++i) {
        InetAddress fresh = addr("10.0.0.0");
        fresh.bytes[2] = static_cast<std::uint8_t>(i >> 8);
        fresh.bytes[3] = static_cast<std::uint8_t>(i);
        EXPECT_TRUE(table.charge(sourceBlockOf(fresh, size), 1, p, 2).kept);
    }
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(table.refused(src("192.0.2.1"), 9));
    EXPECT_FALSE(table.refused(src("192.0.2.3"), 3));

    // Every place refused: a new source's charge finds no room, and none of them goes.
    EXPECT_TRUE(table.charge(src("192.0.2.4"), 20, p, 3).entered);
    EXPECT_TRUE(table.charge(src("192.0.2.5"), 30, p, 3).entered);
    const PenaltyTable::Charged none = table.charge(src("192.0.2.6"), 50, p, 4);
    EXPECT_FALSE(none.kept);
    EXPECT_FALSE(none.entered);
    EXPECT_FALSE(table.refused(src("192.0.2.6"), 5));
    for (const char* held : {"192.0.2.1", "192.0.2.4", "192.0.2.5"}) EXPECT_TRUE(table.refused(src(held), 9)) << held;

    // Once a penalty has run out its place is the first to go.
    EXPECT_TRUE(table.charge(src("192.0.2.6"), 50, p, 10).entered);
    EXPECT_FALSE(table.refused(src("192.0.2.1"), 10));
    // Longest held first.
    const auto held = table.refusedSources(11);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(sourceText(held[0].source), "192.0.2.6");
    EXPECT_EQ(held[0].until, 60);
    EXPECT_EQ(sourceText(held[2].source), "192.0.2.4");

    EXPECT_EQ(sourceText(sourceBlockOf(addr("192.0.2.77"), {24, 64})), "192.0.2.0/24");
    EXPECT_EQ(sourceText(sourceBlockOf(addr("2001:db8::1:2:3:4"), {24, 64})), "2001:db8::/64");
    EXPECT_EQ(sourceText(sourceBlockOf(addr("2001:db8::1"), {32, 128})), "2001:db8::1");
}

TEST(SummarisedLog, FirstOfEachIntervalNowTheRestSummedUpAfter) {
    SummarisedLog log(10, 2, "other sources");
    EXPECT_TRUE(log.note("a", 100));
    EXPECT_FALSE(log.note("a", 101));
    EXPECT_FALSE(log.note("a", 109));
    EXPECT_TRUE(log.note("b", 105));
    // Beyond the bound, further kinds count together.
    EXPECT_EQ(log.kindFor("c"), "other sources");
    EXPECT_TRUE(log.note("c", 105));
    EXPECT_FALSE(log.note("d", 106));
    EXPECT_EQ(log.nextDue(), 110);
    EXPECT_TRUE(log.due(109).empty());
    const auto due = log.due(110);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].kind, "a");
    EXPECT_EQ(due[0].more, 2u);
    // b had only its first: nothing to sum up; the catch-all had one more.
    const auto later = log.due(115);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].kind, "other sources");
    EXPECT_EQ(later[0].more, 1u);
    EXPECT_FALSE(log.nextDue().has_value());
    // A new interval after the summary.
    EXPECT_TRUE(log.note("a", 120));
    // One met again after it ended but before it was collected: its count is kept for the next summary.
    EXPECT_FALSE(log.note("a", 121));
    EXPECT_TRUE(log.note("a", 131));
    const auto kept = log.due(131);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].more, 1u);
}

TEST(LoginPhaseLine, MessagesReadBackAndNonsenseIsNone) {
    using loginphase::Message;
    char bytes[loginphase::kMaxMessage];
    for (const char* text : {"192.0.2.7", "2001:db8::7", "::"}) {
        Message m;
        m.kind = Message::Kind::Client;
        m.client = addr(text);
        const size_t size = loginphase::encode(m, bytes);
        EXPECT_EQ(size, loginphase::messageSize(bytes[0]));
        const auto back = loginphase::decode(bytes, size);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->kind, Message::Kind::Client);
        EXPECT_EQ(back->client, m.client) << text;
    }
    for (LoginEnd end : {LoginEnd::LoggedIn, LoginEnd::AuthFailed, LoginEnd::TimedOut, LoginEnd::Ended}) {
        Message m;
        m.end = end;
        ASSERT_EQ(loginphase::encode(m, bytes), 1u);
        const auto back = loginphase::decode(bytes, 1);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->end, end);
    }
    // A death is never said: what a process could send reads as an ordinary end.
    Message died;
    died.end = LoginEnd::Died;
    loginphase::encode(died, bytes);
    EXPECT_EQ(loginphase::decode(bytes, 1)->end, LoginEnd::Ended);
    EXPECT_FALSE(loginphase::decode("x", 1));
    EXPECT_FALSE(loginphase::decode("C4", 2));
    std::string v4garbage = "C4";
    v4garbage += std::string(16, '\x01');  // bytes past an IPv4 address
    EXPECT_FALSE(loginphase::decode(v4garbage.data(), v4garbage.size()));
    for (Message::Kind kind : {Message::Kind::EngineWanted, Message::Kind::EngineStarted}) {
        Message m;
        m.kind = kind;
        ASSERT_EQ(loginphase::encode(m, bytes), 1u);
        EXPECT_EQ(loginphase::decode(bytes, 1)->kind, kind);
    }
}

// Over a real line: the process asks and hears the answer, a listener gone counts as a yes for an engine (it
// counts no engines any more) but never for a client, and the engine's descriptor arrives with its message.
TEST(LoginPhaseLine, QuestionsAnswersAndTheEnginesDescriptor) {
    auto line = loginphase::open();
    ASSERT_TRUE(line);
    LoginPhaseReport report(std::move(line->processEnd));
    ASSERT_TRUE(loginphase::sendAnswer(line->listenerEnd.get(), false));
    EXPECT_FALSE(report.mayStartEngine());
    ASSERT_TRUE(loginphase::sendAnswer(line->listenerEnd.get(), true));
    EXPECT_TRUE(report.mayStartEngine());
    report.ended(LoginEnd::LoggedIn);  // keeps the line for the engine's start
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[1]);
    report.engineStarted(UniqueFd(pipeFds[0]));
    std::string heard;
    UniqueFd watch;
    for (;;) {
        char bytes[16];
        loginphase::Received got = loginphase::receive(line->listenerEnd.get(), bytes, sizeof bytes);
        if (got.descriptor) watch = std::move(got.descriptor);
        if (got.size <= 0) break;
        heard.append(bytes, static_cast<size_t>(got.size));
    }
    EXPECT_EQ(heard, "SSaP");
    EXPECT_TRUE(watch);

    auto gone = loginphase::open();
    ASSERT_TRUE(gone);
    LoginPhaseReport orphan(std::move(gone->processEnd));
    gone->listenerEnd.reset();
    EXPECT_FALSE(orphan.clientIs(*parseInetAddress("192.0.2.1")));
    auto gone2 = loginphase::open();
    ASSERT_TRUE(gone2);
    LoginPhaseReport orphan2(std::move(gone2->processEnd));
    gone2->listenerEnd.reset();
    EXPECT_TRUE(orphan2.mayStartEngine());
}

// Held connections: no more than the capacity, out in accept order when their time runs out, and out when
// readable, told apart by whether they spoke or ended without a byte.
TEST(HeldConnections, CapacityAcceptOrderAndReadiness) {
    HeldConnections held;
    held.setCapacity(3);
    using Clock = HeldConnections::Clock;
    const Clock::time_point t0 = Clock::now();
    std::vector<UniqueFd> peers;
    const auto hold = [&](int ms) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        peers.emplace_back(pair[1]);
        HeldConnections::Held h{UniqueFd(pair[0]), Endpoint{}, std::nullopt, t0 + std::chrono::milliseconds(ms), false};
        return held.hold(h);
    };
    EXPECT_TRUE(hold(0));
    EXPECT_TRUE(hold(10));
    EXPECT_TRUE(hold(20));
    EXPECT_TRUE(held.full());
    EXPECT_FALSE(hold(30));
    EXPECT_EQ(held.size(), 3u);
    EXPECT_EQ(held.oldest(), t0);

    ASSERT_EQ(write(peers[1].get(), "k", 1), 1);  // the second speaks
    peers[2].reset();                             // the third ends without a byte
    auto& ready = held.takeReady();
    ASSERT_EQ(ready.size(), 2u);
    std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.acceptedAt < b.acceptedAt; });
    EXPECT_TRUE(ready[0].spoke);
    EXPECT_FALSE(ready[1].spoke);
    EXPECT_EQ(held.size(), 1u);

    EXPECT_TRUE(hold(40));
    EXPECT_TRUE(held.takeAcceptedBefore(t0).empty());
    const auto& expired = held.takeAcceptedBefore(t0 + std::chrono::milliseconds(50));
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0].acceptedAt, t0);
    EXPECT_EQ(expired[1].acceptedAt, t0 + std::chrono::milliseconds(40));
    EXPECT_FALSE(held.oldest());
    EXPECT_TRUE(held.takeReady().empty());
}
