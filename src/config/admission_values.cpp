// Parsers and the reader of the admission properties.
#include "config/admission_values.h"

#include <string>
#include <utility>

#include "config/propnames.h"
#include "config/typed_values.h"
#include "util/text.h"

namespace {

// The text before the first `sep` (all of it when there is none); `text` keeps the rest.
std::string_view takeUntil(std::string_view& text, char sep, bool& found) {
    const size_t at = text.find(sep);
    // `found` tells "10:" from "10", since both leave `text` empty.
    found = at != std::string_view::npos;
    const std::string_view head = text.substr(0, at);
    text = found ? text.substr(at + 1) : std::string_view();
    return head;
}

std::optional<unsigned> small(std::string_view text, unsigned min, unsigned max) {
    const auto value = parseDecimal(text, min, max);
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == ','; }

}  // namespace

std::optional<StartupLimits> parseMaxStartups(std::string_view text) {
    bool more = false;
    const auto start = small(takeUntil(text, ':', more), 1, kMaxStartupsLimit);
    if (!start) return std::nullopt;
    // A lone number makes a hard limit: "10" becomes 10:100:10, so nothing is refused below 10 and
    // everything from there on.
    if (!more) return StartupLimits{*start, 100, *start};
    const auto rate = small(takeUntil(text, ':', more), 0, 100);
    // `more` now speaks of the second colon, so a two-part value such as "10:30" is refused.
    if (!rate || !more) return std::nullopt;
    const auto full = small(text, 1, kMaxStartupsLimit);
    if (!full || *full < *start) return std::nullopt;
    return StartupLimits{*start, *rate, *full};
}

std::optional<unsigned> parseSourceLimit(std::string_view text) {
    if (icmp(text, "none")) return 0u;
    return small(text, 1, kMaxStartupsLimit);
}

std::optional<NetBlockSize> parseNetBlockSize(std::string_view text) {
    bool more = false;
    const auto v4 = small(takeUntil(text, ':', more), 0, 32);
    if (!v4) return std::nullopt;
    // A lone number narrows IPv4 only: "24" gives 24 and 128, so each IPv6 address stays a source
    // of its own.
    if (!more) return NetBlockSize{*v4, 128};
    const auto v6 = small(text, 0, 128);
    if (!v6) return std::nullopt;
    return NetBlockSize{*v4, *v6};
}

size_t SourceBlockHash::operator()(const AddressBlock& block) const {
    // FNV-1a over what makes the block.
    std::uint64_t hash = 1469598103934665603ull;
    const auto mix = [&](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
    mix(static_cast<std::uint8_t>(block.base.family));
    mix(static_cast<std::uint8_t>(block.prefix));
    for (std::uint8_t byte : block.base.bytes) mix(byte);
    return static_cast<size_t>(hash);
}

AddressBlock sourceBlockOf(const InetAddress& address, const NetBlockSize& size) {
    return blockOf(address, address.family == InetAddress::Family::V4 ? size.v4 : size.v6);
}

std::string sourceText(const AddressBlock& source) {
    std::string text = inetAddressText(source.base);
    if (source.prefix < source.base.bits()) {
        text += '/';
        text += std::to_string(source.prefix);
    }
    return text;
}

std::optional<std::uint32_t> parseDuration(std::string_view text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            // Unit 0 marks a last character that is no unit letter; it then stays in the text for
            // parseDecimal to judge, and the count is in seconds.
            default: unit = 0;
        }
        if (unit != 0) text.remove_suffix(1);
        else unit = 1;
    }
    const auto count = parseDecimal(text, 0, kMaxPenaltySeconds);
    // The limit is tested again after multiplying: "31d" passes as the count 31 but comes to
    // 2678400 seconds, above the 2592000 allowed. The 64-bit unit keeps the product from wrapping,
    // as even the largest count in days is about 2.2e11.
    if (!count || *count * unit > kMaxPenaltySeconds) return std::nullopt;
    return static_cast<std::uint32_t>(*count * unit);
}

std::optional<PenaltySettings> parsePenalties(std::string_view text) {
    if (icmp(text, "no")) return PenaltySettings{};
    PenaltySettings settings;
    settings.enabled = true;
    if (icmp(text, "yes")) return settings;

    static constexpr std::pair<const char*, std::uint32_t PenaltySettings::*> kItems[] = {
        {"authfail", &PenaltySettings::authfail}, {"noauth", &PenaltySettings::noauth},
        {"crash", &PenaltySettings::crash},       {"min", &PenaltySettings::min},
        {"max", &PenaltySettings::max},
    };
    unsigned seen = 0;
    bool any = false;
    size_t at = 0;
    while (at < text.size()) {
        if (isBlank(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !isBlank(text[end])) ++end;
        std::string_view item = text.substr(at, end - at);
        at = end;
        bool hasColon = false;
        const std::string_view name = takeUntil(item, ':', hasColon);
        if (!hasColon) return std::nullopt;
        size_t which = std::size(kItems);
        for (size_t i = 0; i < std::size(kItems); ++i)
            if (name == kItems[i].first) which = i;
        if (which == std::size(kItems) || (seen & (1u << which)) != 0) return std::nullopt;
        const auto seconds = parseDuration(item);
        if (!seconds) return std::nullopt;
        seen |= 1u << which;
        settings.*(kItems[which].second) = *seconds;
        any = true;
    }
    if (!any || settings.min > settings.max) return std::nullopt;
    return settings;
}

namespace {

// A value of its own form; an empty one stands for the property's default.
template <typename Parse>
auto formValue(const CKesuDConfig& config, const char* key, Parse parse) {
    std::string text = config[key];
    if (text.empty()) text = propertyDefault(key);
    auto value = parse(std::string_view(text));
    if (!value) throw BadValue(*valueRule(key), text);
    return *value;
}

}  // namespace

NetBlockSize netBlockSizeFrom(const CKesuDConfig& config) {
    return formValue(config, "PerSourceNetBlockSize", parseNetBlockSize);
}

AdmissionSettings admissionSettingsFrom(const CKesuDConfig& config) {
    AdmissionSettings settings;
    settings.maxStartups = formValue(config, "MaxStartups", parseMaxStartups);
    settings.perSource = formValue(config, "PerSourceMaxStartups", parseSourceLimit);
    settings.blockSize = netBlockSizeFrom(config);
    settings.penalties = formValue(config, "PerSourcePenalties", parsePenalties);
    settings.exempt = addressListValue(config["PerSourcePenaltyExemptList"], "PerSourcePenaltyExemptList");
    settings.maxHeld = static_cast<unsigned>(numberValue("MaxHeldConnections", config["MaxHeldConnections"]).value_or(0));
    settings.perSourceEngines = formValue(config, "PerSourceMaxEngines", parseSourceLimit);
    settings.maxEngines = formValue(config, "MaxEngines", parseSourceLimit);
    settings.summaryInterval =
        static_cast<std::time_t>(numberValue("*LogSummaryInterval", config["*LogSummaryInterval"]).value_or(0));
    return settings;
}
