// The admission properties' values: each parser on forms it must take and
// forms it must refuse, the settings read from a configuration, and the
// check's words for a bad value.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/admission_values.h"
#include "config/settings.h"
#include "config/config.h"
#include "config/typed_values.h"

// Each row pairs a text with the limits it must give, where std::nullopt means refused. The three
// numbers are a start, a rate and a full mark. The rate may run from 0 to 100, so 10:101:20 fails,
// and the start may equal the full mark, as 5:0:5 shows. Two numbers are refused, not completed:
// 10:30 does not borrow a full mark. The largest count taken is 1000000, and 1000001 is refused,
// not lowered to it.
TEST(AdmissionValues, MaxStartups) {
    const struct {
        const char* text;
        std::optional<StartupLimits> expected;
    } cases[] = {
        {"10:30:100", StartupLimits{10, 30, 100}},
        {"1024:30:2048", StartupLimits{1024, 30, 2048}},
        {"5:0:5", StartupLimits{5, 0, 5}},
        {"5:100:6", StartupLimits{5, 100, 6}},
        {"20", StartupLimits{20, 100, 20}},  // one number: every connection refused from 20 on
        {"1000000", StartupLimits{1000000, 100, 1000000}},
        {"1000001", std::nullopt},
        {"0", std::nullopt},
        {"10:30", std::nullopt},
        {"10:101:20", std::nullopt},
        {"20:30:10", std::nullopt},  // start above full
        {"10:30:100:5", std::nullopt},
        {"10::100", std::nullopt},
        {" 10:30:100", std::nullopt},
        {"10:30:100 ", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
    };
    // Streaming the text names the failing row, since the whole table shares this one line.
    for (const auto& c : cases) EXPECT_EQ(parseMaxStartups(c.text), c.expected) << c.text;
}

// A source limit of 0 is the parsed form of "none", in any letter case. A written 0 is refused, so
// it cannot be mistaken for that word.
TEST(AdmissionValues, SourceLimitsAndBlockSizes) {
    EXPECT_EQ(parseSourceLimit("512"), 512u);
    EXPECT_EQ(parseSourceLimit("1"), 1u);
    EXPECT_EQ(parseSourceLimit("none"), 0u);
    EXPECT_EQ(parseSourceLimit("NONE"), 0u);
    // "nonesuch" shows that the whole word has to match, not its beginning, and "5 " that blanks
    // are not trimmed from a number.
    for (const char* bad : {"0", "no", "nonesuch", "", "1000001", "5 "}) EXPECT_EQ(parseSourceLimit(bad), std::nullopt) << bad;

    // Prefix lengths for IPv4, then IPv6, at most 32 and 128 bits. One number sets IPv4 alone and
    // leaves IPv6 at 128, so "24" gives 24 and 128. A colon with nothing after it is an error, not
    // an omitted half.
    const struct {
        const char* text;
        std::optional<NetBlockSize> expected;
    } blocks[] = {
        {"32:128", NetBlockSize{32, 128}}, {"24:64", NetBlockSize{24, 64}}, {"24", NetBlockSize{24, 128}},
        {"0:0", NetBlockSize{0, 0}},       {"33:128", std::nullopt},        {"32:129", std::nullopt},
        {"32:", std::nullopt},             {":64", std::nullopt},           {"32:64:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : blocks) EXPECT_EQ(parseNetBlockSize(c.text), c.expected) << c.text;
}

// Durations come out in seconds, with s, m, h or d as the unit and seconds when none is given: 10m
// is 10 * 60 = 600 and 2h is 2 * 3600 = 7200. The ceiling is exactly 30 days, and 31d is refused,
// not cut down to it.
TEST(AdmissionValues, PenaltiesAndDurations) {
    EXPECT_EQ(parseDuration("5"), 5u);
    EXPECT_EQ(parseDuration("5s"), 5u);
    EXPECT_EQ(parseDuration("10m"), 600u);
    EXPECT_EQ(parseDuration("2h"), 7200u);
    EXPECT_EQ(parseDuration("30d"), kMaxPenaltySeconds);
    // Units are one lower-case letter, so "5S" and "5ms" fail, and a unit without a number fails
    // too.
    for (const char* bad : {"31d", "", "s", "5x", "5S", "-5", "5ms", " 5"}) EXPECT_EQ(parseDuration(bad), std::nullopt) << bad;

    // "no" has to equal a value-initialised struct, and "yes" the same struct with only enabled
    // set.
    const PenaltySettings off{};
    PenaltySettings defaults;
    defaults.enabled = true;
    // Starting from a copy of the defaults makes the comparison cover the fields the text leaves
    // out, which must keep their initial values. The text's max:10m becomes 600 here.
    PenaltySettings given = defaults;
    given.authfail = 5;
    given.noauth = 1;
    given.crash = 90;
    given.max = 600;
    // Two rows share this result: items may be split by a comma, blanks or a tab, with blanks at
    // either end.
    PenaltySettings partly = defaults;
    partly.authfail = 2;
    partly.min = 3;
    // "no" and "yes" stand for the whole property, and "NO" is taken too, yet the item names are
    // case-sensitive: "AUTHFAIL:5s" is refused. A name given twice, an unknown name or a missing
    // duration refuses the whole text, so no half-read settings come back.
    const struct {
        const char* text;
        std::optional<PenaltySettings> expected;
    } cases[] = {
        {"no", off},
        {"NO", off},
        {"yes", defaults},
        {"authfail:5s noauth:1s crash:90s max:10m", given},
        {"authfail:2s,min:3", partly},
        {"  authfail:2s ,\tmin:3s  ", partly},
        {"authfail:5s authfail:6s", std::nullopt},  // twice
        {"min:20m max:10m", std::nullopt},          // min above max
        {"grace:5s", std::nullopt},
        {"authfail", std::nullopt},
        {"authfail:", std::nullopt},
        {"authfail:5q", std::nullopt},
        {"AUTHFAIL:5s", std::nullopt},
        {" ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePenalties(c.text), c.expected) << c.text;
}

// Defaults read from an untouched configuration (an empty value counts as its default),
// and the check's words for each property's bad value.
TEST(AdmissionValues, SettingsFromAConfigurationAndTheCheck) {
    CKesuDConfig config;
    // An emptied key must read like an untouched one. The IPv6 length is then 64, from the
    // property's default, and not the 128 that parseNetBlockSize supplies for a text with one
    // number.
    config["PerSourceNetBlockSize"] = "";
    const AdmissionSettings settings = admissionSettingsFrom(config);
    EXPECT_EQ(settings.maxStartups, (StartupLimits{1024, 30, 2048}));
    EXPECT_EQ(settings.perSource, 512u);
    EXPECT_EQ(settings.blockSize, (NetBlockSize{32, 64}));  // one IPv6 site's /64 is one source
    EXPECT_FALSE(settings.penalties.enabled);
    EXPECT_TRUE(settings.exempt.empty());
    EXPECT_EQ(serviceSettingsFrom(config).listenBacklog, std::nullopt);  // the system's maximum
    EXPECT_EQ(settings.maxHeld, 8192u);
    EXPECT_EQ(settings.perSourceEngines, 256u);
    // 0 is the value that parseSourceLimit gives for "none".
    EXPECT_EQ(settings.maxEngines, 0u);
    EXPECT_EQ(settings.summaryInterval, 10);

    // A bare address and a prefix count as one block each, hence the size of 2 below.
    config["PerSourcePenaltyExemptList"] = "192.0.2.7, 10.0.0.0/8";
    config["ListenBacklog"] = "77";
    config["PerSourceMaxStartups"] = "none";
    config["PerSourceMaxEngines"] = "NONE";
    config["MaxEngines"] = "300";
    config["MaxHeldConnections"] = "50";
    config["*LogSummaryInterval"] = "1";
    // The settings are read again because the first result was made before these keys changed.
    const AdmissionSettings changed = admissionSettingsFrom(config);
    EXPECT_EQ(changed.summaryInterval, 1);
    EXPECT_EQ(changed.exempt.blocks.size(), 2u);
    EXPECT_EQ(serviceSettingsFrom(config).listenBacklog, 77u);
    EXPECT_EQ(changed.perSource, 0u);
    EXPECT_EQ(changed.perSourceEngines, 0u);
    EXPECT_EQ(changed.maxEngines, 300u);
    EXPECT_EQ(changed.maxHeld, 50u);

    // Each bad value is tested two ways: the check has to report it in words, and the reader of
    // the settings has to throw BadValue.
    const struct {
        const char* key;
        const char* value;
        const char* said;  // the beginning of what the check says
    } bad[] = {
        {"MaxStartups", "20:30:10", "MaxStartups (20:30:10) must be START:RATE:FULL"},
        {"PerSourceMaxStartups", "0", "PerSourceMaxStartups (0) must be a number from 1 to 1000000 or none"},
        {"PerSourceMaxEngines", "-1", "PerSourceMaxEngines (-1) must be a number from 1 to 1000000 or none"},
        {"MaxEngines", "0", "MaxEngines (0) must be a number from 1 to 1000000 or none"},
        {"MaxHeldConnections", "0", "MaxHeldConnections (0) must be"},
        {"PerSourceNetBlockSize", "33", "PerSourceNetBlockSize (33) must be IPV4BITS or IPV4BITS:IPV6BITS"},
        {"PerSourcePenalties", "authfail:5q", "PerSourcePenalties (authfail:5q) must be no, yes, or NAME:DURATION"},
        {"PerSourcePenaltyExemptList", "monitor.example", "PerSourcePenaltyExemptList (monitor.example) must be IPv4"},
        {"ListenBacklog", "0", "ListenBacklog (0) must be a whole number from 1 to 1048576"},
        {"*LogSummaryInterval", "0", "*LogSummaryInterval (0) must be a whole number from 1 to 3600"},
    };
    for (const auto& c : bad) {
        // A fresh configuration for each row leaves its one bad value as the only thing to report,
        // so exactly one finding is expected.
        CKesuDConfig wrong;
        wrong[c.key] = c.value;
        const Findings findings = checkPropertyValues(wrong.m_values);
        // ASSERT, not EXPECT, because the next line indexes findings[0].
        ASSERT_EQ(findings.size(), 1u) << c.key;
        // rfind with position 0 tests for a prefix, so the rows need only the beginning of each
        // message.
        EXPECT_EQ(findings[0].lines.front().rfind(std::string("Error - ") + c.said, 0), 0u) << findings[0].lines.front();
        // The backlog is the listening socket's, read with the service's own settings.
        if (std::string(c.key) == "ListenBacklog")
            EXPECT_THROW(serviceSettingsFrom(wrong), BadValue);
        else
            EXPECT_THROW(admissionSettingsFrom(wrong), BadValue) << c.key;
    }
}
