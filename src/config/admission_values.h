// The values of the properties that decide which connections a login service
// takes before any process is made for them: the cap on connections still in
// their login, the cap per source, how wide a source is, the penalties held
// against sources that misbehave, and who is spared them.
#pragma once

#include <cstdint>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/inet_address.h"

// MaxStartups: at `start` connections in their login a share of `rate` per cent
// of new ones is refused, growing evenly to all of them at `full`.
struct StartupLimits {
    unsigned start = 0;
    unsigned rate = 0;  // per cent, 0 to 100
    unsigned full = 0;
    bool operator==(const StartupLimits&) const = default;
};
// "START:RATE:FULL" (START <= FULL, RATE 0 to 100) or one number N, which
// refuses every connection from N on; numbers are 1 to kMaxStartupsLimit.
std::optional<StartupLimits> parseMaxStartups(std::string_view text);
inline constexpr unsigned kMaxStartupsLimit = 1000000;
// MaxHeldConnections: 1 to this many (each costs a descriptor).
inline constexpr unsigned kMaxHeldConnections = 1u << 20;

// PerSourceMaxStartups: a number from 1 to kMaxStartupsLimit, or "none" (any
// letter case) for no cap, given as 0.
std::optional<unsigned> parseSourceLimit(std::string_view text);

// PerSourceMaxEngines, MaxEngines: the same form.

// PerSourceNetBlockSize: how many leading bits of a client's address name its
// source. "V4" or "V4:V6", V4 from 0 to 32 and V6 from 0 to 128 (128 when not given).
struct NetBlockSize {
    unsigned v4 = 32;
    unsigned v6 = 128;
    bool operator==(const NetBlockSize&) const = default;
};
std::optional<NetBlockSize> parseNetBlockSize(std::string_view text);
// The block of addresses that counts as one source, for the caps and penalties of both kinds of service.
AddressBlock sourceBlockOf(const InetAddress& address, const NetBlockSize& size);
struct SourceBlockHash {
    size_t operator()(const AddressBlock& block) const;
};
// "192.0.2.7", or "192.0.2.0/24" for a wider block.
std::string sourceText(const AddressBlock& source);

// PerSourcePenalties: seconds a source is charged for a failed authentication,
// a login abandoned at the handshake time-out and a connection process that
// died; a source is refused once its charge reaches `min`, and its charge never
// runs beyond `max` from now.
struct PenaltySettings {
    bool enabled = false;
    std::uint32_t authfail = 5;
    std::uint32_t noauth = 1;
    std::uint32_t crash = 90;
    std::uint32_t min = 15;
    std::uint32_t max = 600;
    bool operator==(const PenaltySettings&) const = default;
};
// "no" (off), "yes" (on, every figure at its default), or items "NAME:DURATION"
// separated by blanks or commas, each NAME (authfail, noauth, crash, min, max)
// at most once, the others keeping their defaults; min may not exceed max.
std::optional<PenaltySettings> parsePenalties(std::string_view text);
// Decimal seconds, or a number with one unit letter s, m, h or d; at most kMaxPenaltySeconds.
std::optional<std::uint32_t> parseDuration(std::string_view text);
inline constexpr std::uint32_t kMaxPenaltySeconds = 30u * 86400;

// Everything the listener needs to decide on a new connection, read from a
// configuration the check has passed (throws BadValue otherwise).
struct AdmissionSettings {
    StartupLimits maxStartups;
    unsigned perSource = 0;  // 0: no cap per source
    NetBlockSize blockSize;
    PenaltySettings penalties;
    AddressList exempt;
    unsigned maxHeld = 0;           // connections held before their first byte
    unsigned perSourceEngines = 0;  // 0: no cap per source
    unsigned maxEngines = 0;        // 0: no cap
    std::time_t summaryInterval = 0;  // "*LogSummaryInterval": seconds of one summed-up refusal line
};
AdmissionSettings admissionSettingsFrom(const CKesuDConfig& config);
// "PerSourceNetBlockSize", which the log monitor's per-source cap reads too.
NetBlockSize netBlockSizeFrom(const CKesuDConfig& config);
