// The admission properties' values (MaxStartups, PerSourceMaxStartups,
// PerSourceNetBlockSize, PerSourcePenalties, PerSourcePenaltyExemptList) against
// a model written with regular expressions: the first byte of an input picks the
// property, the rest is its text. Whatever the parser accepts must be what the
// model reads, with the same figures, and nothing else.
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/admission_values.h"
#include "fuzz_util.h"
#include "util/inet_address.h"

namespace {

// A decimal number as the model reads it: leading zeros allowed, nothing when above `max`.
std::optional<std::uint64_t> number(const std::string& digits, std::uint64_t max) {
    // Zeros are stripped before the length test, so "0000000000007" still reads as 7, and a text
    // of zeros alone becomes "0".
    const size_t first = digits.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    // Ten digits fit easily in 64 bits, so stoull cannot throw on a long run of digits.
    if (significant.size() > 10) return std::nullopt;
    const std::uint64_t value = std::stoull(significant);
    if (value > max) return std::nullopt;
    return value;
}

// Reads "start" or "start:rate:full". "10:30:100" gives those three figures, "10" alone gives 10,
// 100 and 10, and "10:30" fails because the second group takes both extra numbers or neither. A
// zero start and a full below start are refused.
std::optional<StartupLimits> modelMaxStartups(const std::string& text) {
    static const std::regex form("([0-9]+)(:([0-9]+):([0-9]+))?");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    const auto start = number(m[1], kMaxStartupsLimit);
    if (!start || *start == 0) return std::nullopt;
    if (!m[2].matched) return StartupLimits{unsigned(*start), 100, unsigned(*start)};
    const auto rate = number(m[3], 100);
    const auto full = number(m[4], kMaxStartupsLimit);
    if (!rate || !full || *full == 0 || *full < *start) return std::nullopt;
    return StartupLimits{unsigned(*start), unsigned(*rate), unsigned(*full)};
}

// Zero is the result for "none" in any letter case. The digit "0" is refused, so a returned 0 can
// only have come from the word.
std::optional<unsigned> modelSourceLimit(const std::string& text) {
    static const std::regex none("none", std::regex::icase);
    if (std::regex_match(text, none)) return 0u;
    static const std::regex digits("[0-9]+");
    if (!std::regex_match(text, digits)) return std::nullopt;
    const auto n = number(text, kMaxStartupsLimit);
    if (!n || *n == 0) return std::nullopt;
    return unsigned(*n);
}

// "24" gives 24 and 128, "24:64" gives both figures as written. Zero is accepted on either side
// here, unlike in the two limits above.
std::optional<NetBlockSize> modelBlockSize(const std::string& text) {
    static const std::regex form("([0-9]+)(:([0-9]+))?");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    const auto v4 = number(m[1], 32);
    if (!v4) return std::nullopt;
    if (!m[2].matched) return NetBlockSize{unsigned(*v4), 128};
    const auto v6 = number(m[3], 128);
    if (!v6) return std::nullopt;
    return NetBlockSize{unsigned(*v4), unsigned(*v6)};
}

// Takes "no", "yes" or a list of name:count items. The two words match in any letter case, item
// names and units only in lower case. Figures not named in a list keep the defaults of
// PenaltySettings, and one bad item refuses the whole text.
std::optional<PenaltySettings> modelPenalties(const std::string& text) {
    static const std::regex no("no", std::regex::icase), yes("yes", std::regex::icase);
    PenaltySettings settings;
    if (std::regex_match(text, no)) return settings;
    settings.enabled = true;
    if (std::regex_match(text, yes)) return settings;
    static const std::regex item("(authfail|noauth|crash|min|max):([0-9]+)([smhd]?)");
    static const std::regex separators("[ \t,]+");
    std::vector<std::string> seen;
    bool any = false;
    // The -1 asks for the stretches between separators instead of the separators themselves. A
    // separator at the front yields an empty first word, which the loop skips.
    for (std::sregex_token_iterator it(text.begin(), text.end(), separators, -1), end; it != end; ++it) {
        // The word needs a named copy because m keeps iterators into it and is read until the end
        // of the pass.
        const std::string word = *it;
        if (word.empty()) continue;
        std::smatch m;
        if (!std::regex_match(word, m, item)) return std::nullopt;
        const std::string name = m[1];
        // A repeated name refuses the list even when both counts agree.
        for (const std::string& s : seen)
            if (s == name) return std::nullopt;
        seen.push_back(name);
        const std::string unit = m[3];
        // An absent unit matches as empty text and means seconds: "crash:90" stays 90, "crash:2m"
        // becomes 120.
        const std::uint64_t scale = unit == "m" ? 60 : unit == "h" ? 3600 : unit == "d" ? 86400 : 1;
        const auto count = number(m[2], kMaxPenaltySeconds);
        // The count is bounded before the multiplication, so the 64-bit product cannot wrap and
        // slip under the limit.
        if (!count || *count * scale > kMaxPenaltySeconds) return std::nullopt;
        const auto seconds = static_cast<std::uint32_t>(*count * scale);
        if (name == "authfail") settings.authfail = seconds;
        if (name == "noauth") settings.noauth = seconds;
        if (name == "crash") settings.crash = seconds;
        if (name == "min") settings.min = seconds;
        if (name == "max") settings.max = seconds;
        any = true;
    }
    // Compared only after the loop, so min and max may come in either order, and one given alone
    // is held against the other's default. Empty text, or separators alone, is refused through
    // any.
    if (!any || settings.min > settings.max) return std::nullopt;
    return settings;
}

// Acceptance is compared before the figures, and two refusals count as agreement. T needs an
// operator== that covers each figure to be checked.
template <typename T>
void same(const std::optional<T>& got, const std::optional<T>& model, const char* what) {
    if (got.has_value() != model.has_value())
        fuzzutil::fail(std::string(what) + ": accepted " + (got ? "yes" : "no") + ", by the model " +
                       (model ? "yes" : "no"));
    if (got && !(*got == *model)) fuzzutil::fail(std::string(what) + ": different figures from the model's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Returning -1 tells libFuzzer to keep the input out of its corpus. One byte is enough to run,
    // and tests the chosen parser on empty text.
    if (size < 1 || size > 512) return -1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Regular expressions never match across a NUL the parsers would stop at: keep the model honest.
    if (text.find('\0') != std::string::npos) return -1;
    switch (data[0] % 5) {
        case 0: {
            const auto got = parseMaxStartups(text);
            same(got, modelMaxStartups(text), "MaxStartups");
            // These ranges are checked without the model, so a mistake shared by parser and model
            // still shows.
            if (got && (got->start > got->full || got->rate > 100 || got->start == 0))
                fuzzutil::fail("MaxStartups outside its range");
            break;
        }
        case 1: same(parseSourceLimit(text), modelSourceLimit(text), "PerSourceMaxStartups"); break;
        case 2: same(parseNetBlockSize(text), modelBlockSize(text), "PerSourceNetBlockSize"); break;
        case 3: same(parsePenalties(text), modelPenalties(text), "PerSourcePenalties"); break;
        case 4: {
            // The exempt list is an address list: what it accepts, it holds every block's own base in.
            const auto list = parseAddressList(text);
            // No model is compared here, so a refused list passes. The question goes to the list
            // as a whole, not to the single block.
            if (list)
                for (const AddressBlock& block : list->blocks)
                    if (!list->contains(block.base)) fuzzutil::fail("an exempt block without its own base");
            break;
        }
    }
    return 0;
}
