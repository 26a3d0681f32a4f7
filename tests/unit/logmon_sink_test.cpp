#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "logmon/logmon.h"
#include "logmon_test_util.h"

namespace {

void add(lmLogSink& sink, const std::string& data) { sink.addData(data.data(), data.size()); }

// Files of this process take no more than a given size, as on a full disk: a write past it fails (EFBIG; the
// signal it would raise is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = std::min(bytes, m_saved.rlim_max);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    void lift() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
};

}  // namespace

TEST(LogSink, FileThroughItsLife) {
    ScratchDir dir;
    lmLogSink sink(sinkSettings(dir / "log%N.xml", 86400, 1 << 20));
    const std::string first = dir / "log0.xml", second = dir / "log1.xml";
    EXPECT_EQ(sink.getLogName(), first);
    EXPECT_EQ(readFile(first), kXmlHead);  // the header is written at once

    add(sink, "<e n=\"$(sequenceNumber)\"/>\n");
    add(sink, "<e f=\"$(logFilename)\"/>\n");
    EXPECT_TRUE(sink.hasPendingData());
    EXPECT_EQ(sink.forceRotate(), second);
    EXPECT_EQ(readFile(first), kXmlHead + "<e n=\"1\"/>\n<e f=\"" + first + "\"/>\n</events>\n" +
                                   "<!-- Rotating to new log file: " + second + "-->\n");
    EXPECT_EQ(readFile(second), kXmlHead);

    add(sink, "<e n=\"$(sequenceNumber)\"/>\n");  // numbers go on across files
    sink.forceShutdown();
    EXPECT_EQ(readFile(second), kXmlHead + "<e n=\"2\"/>\n</events>\n<!-- Service shut down -->\n");
    add(sink, "late");  // nothing is open any more: dropped
    EXPECT_EQ(readFile(second), kXmlHead + "<e n=\"2\"/>\n</events>\n<!-- Service shut down -->\n");
}

TEST(LogSink, Macros) {
    ScratchDir dir;
    lmLogSink sink(sinkSettings(dir / "m.xml", 86400, 1 << 20));
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"cost: 5$", "cost: 5$"},
        {"$", "$"},
        {"$x", "$x"},
        {"a$(sequenceNumber", "a$(sequenceNumber"},
        {"[$(unknown)]", "[$(unknown)]"},  // only the sink's own names are macros
        {"<login user=\"$(\" result=\"failed\" ip=\"(10.0.0.1)\"/>",
         "<login user=\"$(\" result=\"failed\" ip=\"(10.0.0.1)\"/>"},
        {"$(logFilename", "$(logFilename"},
        {"$(sequenceNumber )$(SequenceNumber)", "$(sequenceNumber )$(SequenceNumber)"},
        {"$(sequenceNumber),$(sequenceNumber)", "1,2"},
        {"<$(sequenceNumber)>", "<3>"},
        {"in $(logFilename).", "in " + (dir / "m.xml") + "."},
        {"$[sequenceNumber)", "$[sequenceNumber)"},  // only "$(" starts a macro
        {"<e price=\"$5\">cost (approx)</e>", "<e price=\"$5\">cost (approx)</e>"},
        {"$$(sequenceNumber)$", "$4$"},
        {"$($(sequenceNumber))", "$(5)"},
        {"$ (logFilename)", "$ (logFilename)"},
        {std::string("a\0$(x)b", 7), std::string("a\0$(x)b", 7)},
    };
    std::string expected = kXmlHead;
    for (const auto& c : cases) {
        add(sink, c.in);
        expected += c.out;
    }
    sink.flush();
    EXPECT_EQ(readFile(dir / "m.xml"), expected);
}

TEST(LogSink, RotatesBeforeAMessageThatWouldPassTheSize) {
    ScratchDir dir;
    lmLogSink sink(sinkSettings(dir / "s%N.xml", 86400, 22));
    add(sink, "12345");
    add(sink, "$(sequenceNumber)");  // counts 17 bytes as received, though it expands to 1: exactly 22 so far
    EXPECT_EQ(sink.getLogName(), dir / "s0.xml");
    add(sink, "X");       // one byte more than the room left
    EXPECT_EQ(sink.getLogName(), dir / "s1.xml");
    add(sink, "a message longer than the limit");  // goes whole into a fresh file
    EXPECT_EQ(sink.getLogName(), dir / "s2.xml");
    sink.forceShutdown();
    EXPECT_EQ(readFile(dir / "s0.xml"),
              kXmlHead + "123451</events>\n<!-- Rotating to new log file: " + (dir / "s1.xml") + "-->\n");
    EXPECT_EQ(readFile(dir / "s1.xml"),
              kXmlHead + "X</events>\n<!-- Rotating to new log file: " + (dir / "s2.xml") + "-->\n");
    EXPECT_EQ(readFile(dir / "s2.xml"),
              kXmlHead + "a message longer than the limit</events>\n<!-- Service shut down -->\n");
}

TEST(LogSink, CounterSkipsExistingNames) {
    ScratchDir dir;
    writeFile(dir / "log0.xml", "old 0");
    writeFile(dir / "log1.xml", "old 1");
    writeFile(dir / "victim", "keep");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "log3.xml").c_str()), 0);

    lmLogSink sink(sinkSettings(dir / "log%N.xml", 86400, 1 << 20));
    EXPECT_EQ(sink.getLogName(), dir / "log2.xml");
    EXPECT_EQ(sink.forceRotate(), dir / "log4.xml");  // log3.xml is taken by the link
    EXPECT_EQ(readFile(dir / "log0.xml"), "old 0");
    EXPECT_EQ(readFile(dir / "log1.xml"), "old 1");
    EXPECT_EQ(readFile(dir / "victim"), "keep");
}

TEST(LogSink, NamePatterns) {
    ScratchDir dir;
    char today[16];
    time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%Y%m%d", &local);

    struct Case {
        std::string pattern, first, second;
    };
    const Case cases[] = {
        {"a%N-%N.xml", "a0-%N.xml", "a1-%N.xml"},  // only the first %N counts
        {"b%%N%N.xml", "b%N0.xml", "b%N1.xml"},     // "%%" is a literal percent sign
        {"c%Y%m%d.xml", std::string("c") + today + ".xml", std::string("c") + today + ".xml"},
        {"plain.xml", "plain.xml", "plain.xml"},   // without "%" the pattern is the name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        lmLogSink sink(sinkSettings(dir / c.pattern, 86400, 1 << 20));
        EXPECT_EQ(sink.getLogName(), dir / c.first);
        add(sink, "before");
        EXPECT_EQ(sink.forceRotate(), dir / c.second);
        sink.forceShutdown();
    }
    // Rotating onto the same name starts the file over, cleanly.
    EXPECT_EQ(readFile(dir / "plain.xml"), kXmlHead + "</events>\n<!-- Service shut down -->\n");
}

TEST(LogSink, NeverWritesThroughASymbolicLink) {
    ScratchDir dir;
    writeFile(dir / "victim", "keep");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "audit.xml").c_str()), 0);
    std::vector<std::string> reported;
    lmLogSink sink(sinkSettings(dir / "audit.xml", 86400, 1 << 20), [&](const std::string& line) { reported.push_back(line); });
    EXPECT_FALSE(sink.isOpen());
    EXPECT_EQ(sink.getLogName(), dir / "audit.xml");
    add(sink, "held, then lost");
    sink.forceRotate();
    EXPECT_FALSE(sink.retry());
    sink.forceShutdown();
    EXPECT_EQ(readFile(dir / "victim"), "keep");
    // The refusal is told once however often it is tried, and so is what it cost.
    EXPECT_EQ(reported, (std::vector<std::string>{
                            "can't open audit file " + (dir / "audit.xml") +
                                ": it is a symbolic link; events are held until a file can be opened",
                            "shutting down with no audit file to take them: 1 events lost"}));
}

// Events that come while no file can be opened wait, in order and within a bound, for one to open; what does not
// fit is lost, and said to be.
TEST(LogSink, HoldsEventsUntilAFileOpens) {
    ScratchDir dir;
    const std::string missing = dir / "later";
    std::vector<std::string> reported;
    lmLogSink sink(sinkSettings(missing + "/a%N.xml", 86400, 1 << 30), [&](const std::string& line) { reported.push_back(line); });
    ASSERT_FALSE(sink.isOpen());
    add(sink, "<e n=\"$(sequenceNumber)\"/>\n");
    add(sink, "<e f=\"$(logFilename)\"/>\n");
    EXPECT_EQ(sink.heldEvents(), 2u);
    EXPECT_FALSE(sink.retry());

    // Filling what may be held: the event that no longer fits is lost, and the first loss is told at once.
    const std::string big(1024 * 1024, 'x');
    while (sink.heldEvents() < 2 + lmLogSink::kMaxHeld / big.size() - 1) add(sink, big);
    EXPECT_EQ(sink.lostEvents(), 0u);
    add(sink, big);
    add(sink, "<lost/>");
    EXPECT_EQ(sink.lostEvents(), 2u);
    const size_t held = sink.heldEvents();

    ASSERT_TRUE(std::filesystem::create_directory(missing));
    EXPECT_TRUE(sink.retry());
    EXPECT_EQ(sink.getLogName(), missing + "/a0.xml");  // the counter did not run on while failing
    EXPECT_EQ(sink.heldEvents(), 0u);
    add(sink, "<e n=\"$(sequenceNumber)\"/>\n");
    sink.forceShutdown();
    std::string expected = kXmlHead + "<e n=\"1\"/>\n<e f=\"" + missing + "/a0.xml\"/>\n";
    for (size_t i = 2; i < held; ++i) expected += big;
    expected += "<e n=\"2\"/>\n</events>\n<!-- Service shut down -->\n";
    EXPECT_TRUE(readFile(missing + "/a0.xml") == expected);
    ASSERT_EQ(reported.size(), 3u) << testing::PrintToString(reported);
    EXPECT_EQ(reported[0].rfind("can't open audit file " + missing + "/a0.xml: No such file or directory", 0), 0u);
    EXPECT_EQ(reported[1], "no audit file open and " + std::to_string(held) +
                               " events held: further events are lost until one can be opened");
    EXPECT_EQ(reported[2], "audit file " + missing + "/a0.xml opened: " + std::to_string(held) +
                               " held events written, 2 lost");
}

TEST(LogSink, IntervalCountsFromTheLastRotation) {
    ScratchDir dir;
    time_t before = std::time(nullptr);
    lmLogSink sink(sinkSettings(dir / "i%N.xml", 3600, 1 << 20));
    EXPECT_GE(sink.getNextRotateTime(), before + 3600);
    EXPECT_LE(sink.getNextRotateTime(), std::time(nullptr) + 3600);
    EXPECT_EQ(sink.clockTick(), dir / "i0.xml");  // not due yet
}

// Events the file cannot take (its disk is full) are held, in order, and count as written only once they are in the
// file, with the sequence numbers they had been given; the room there is takes whole events; what is still held at
// shutdown is lost and said to be.
TEST(LogSink, EventsTheFileCannotTakeAreHeldUntilWritten) {
    auto event = [](int i) { return "<e i=\"" + std::to_string(i) + "\" n=\"$(sequenceNumber)\"/>\n"; };
    auto written = [](size_t from, size_t to) {
        std::string text;
        for (size_t i = from; i < to; ++i)
            text += "<e i=\"" + std::to_string(i) + "\" n=\"" + std::to_string(i + 1) + "\"/>\n";
        return text;
    };
    for (const bool roomAgain : {true, false}) {
        SCOPED_TRACE(roomAgain ? "room again" : "still full at shutdown");
        ScratchDir dir;
        const std::string file = dir / "a0.xml";
        std::vector<std::string> reported;
        lmLogSink sink(sinkSettings(dir / "a%N.xml", 86400, 1 << 30), [&](const std::string& line) { reported.push_back(line); });
        FileSizeLimit limit(4096);
        for (int i = 0; i < 300; ++i) add(sink, event(i));
        EXPECT_FALSE(sink.flush());  // all 300 do not fit: none is written, no part of one either
        EXPECT_EQ(readFile(file), kXmlHead);
        EXPECT_EQ(sink.eventsWritten(), 0u);
        EXPECT_EQ(sink.heldEvents(), 300u);
        add(sink, event(300));  // waits behind them
        EXPECT_EQ(sink.heldEvents(), 301u);
        EXPECT_TRUE(sink.needsRetry());

        EXPECT_FALSE(sink.retry());
        const size_t fit = sink.eventsWritten();
        EXPECT_GT(fit, 100u);
        EXPECT_EQ(fit + sink.heldEvents(), 301u);
        EXPECT_EQ(readFile(file), kXmlHead + written(0, fit));
        EXPECT_EQ(sink.lostEvents(), 0u);

        if (roomAgain) {
            limit.lift();
            EXPECT_TRUE(sink.retry());
            EXPECT_FALSE(sink.needsRetry());
            add(sink, event(301));
            sink.forceShutdown();
            EXPECT_EQ(readFile(file), kXmlHead + written(0, 302) + "</events>\n<!-- Service shut down -->\n");
            EXPECT_EQ(sink.eventsWritten(), 302u);
            EXPECT_EQ(sink.lostEvents(), 0u);
            EXPECT_EQ(reported, (std::vector<std::string>{
                                    "writing to " + file + " failed: File too large",
                                    "writing to " + file + " works again: " + std::to_string(301 - fit) +
                                        " held events written, 0 lost"}));
        } else {
            sink.forceShutdown();
            EXPECT_EQ(readFile(file), kXmlHead + written(0, fit));
            EXPECT_EQ(sink.eventsWritten(), fit);
            EXPECT_EQ(sink.heldEvents(), 0u);
            EXPECT_EQ(sink.lostEvents(), 301 - fit);
            EXPECT_EQ(reported, (std::vector<std::string>{
                                    "writing to " + file + " failed: File too large",
                                    "shutting down while writing to " + file + " fails (File too large): " +
                                        std::to_string(301 - fit) + " events lost"}));
        }
    }
}
