#include <cstdint>
#include <stdexcept>
#include <string>

#include "config/settings.h"
#include "config/typed_values.h"
#include "logmon/logmon.h"
#include "logmon_test_util.h"

// Every value through the one parser of its kind, and an empty one as the
// property table's default: a rotation size left empty is 1G, as the table and
// the manual say, not a size of the sink's own.
TEST(LogMonitorSettings, TheTablesDefaultsAndTheValuesForms) {
    CKesuDConfig config;
    config["LogRotationSize"] = "";
    config["LogRotationInterval"] = "";
    config["MaxLogClients"] = "";
    config["PerSourceNetBlockSize"] = "";
    LogMonitorSettings settings = logMonitorSettingsFrom(config);
    EXPECT_EQ(settings.sink.maxSize, 1ull << 30);
    EXPECT_EQ(settings.sink.interval, 86400);
    EXPECT_EQ(settings.sink.namePattern, "/tmp/kesulog%N.xml");
    EXPECT_EQ(settings.maxClients, 4096u);
    EXPECT_EQ(settings.maxPerSource, 2048u);
    EXPECT_EQ(settings.blockSize, (NetBlockSize{32, 64}));
    EXPECT_EQ(settings.maxBuffered, 64ull << 20);
    EXPECT_EQ(settings.openingTime, std::chrono::seconds(5));
    EXPECT_TRUE(settings.socket.noDelay);
    EXPECT_TRUE(settings.viewers.empty());

    config["LogRotationSize"] = "1.5m";
    config["LogRotationInterval"] = "0x3c";
    config["HandshakeTimeout"] = "0";
    config["TCPNoDelay"] = "F";
    config["StatusPageFrom"] = "127.0.0.1";
    settings = logMonitorSettingsFrom(config);
    EXPECT_EQ(settings.sink.maxSize, 1572864u);
    EXPECT_EQ(settings.sink.interval, 60);
    EXPECT_EQ(settings.openingTime, std::chrono::seconds(0));
    EXPECT_FALSE(settings.socket.noDelay);
    EXPECT_EQ(settings.viewers.blocks.size(), 1u);

    // What the check refuses, a reader refuses in the same words.
    for (const char* key : {"LogRotationSize", "LogRotationInterval"}) {
        CKesuDConfig bad;
        bad[key] = "60s";
        EXPECT_THROW(logMonitorSettingsFrom(bad), BadValue) << key;
    }
}

TEST(LogSinkSettings, CreationAndRefusals) {
    ScratchDir dir;
    auto sink = lmLogSink::createNewSink(sinkSettings(dir / "a.xml", 3600));
    EXPECT_EQ(sink->getClockTickInterval(), 3600);
    EXPECT_EQ(sink->getLogName(), dir / "a.xml");
    EXPECT_TRUE(sink->isOpen());

    struct Refusal {
        std::string pattern, message;
    };
    const Refusal refusals[] = {
        {"", "invalid log name pattern: LogNamePattern is empty, no audit file can be named"},
        {dir / std::string(70000, 'x') + "%Y", "invalid log name pattern"},
    };
    for (const auto& r : refusals) {
        try {
            lmLogSink::createNewSink(sinkSettings(r.pattern));
            ADD_FAILURE() << "created with pattern '" << r.pattern.substr(0, 40) << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
}
