// Two small files the command line reads about a service, against models: the
// reload outcome a service leaves for -reload (its first line "<pid> <number>
// ok|refused", then its lines), and the directory an init script the installer
// wrote names in its "# config:" comment. The first byte picks the file.
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "install/registration.h"
#include "util/reload_outcome.h"

namespace {

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    return lines;
}

// Decimal digits only, and their value when it fits in 64 bits.
std::optional<unsigned long long> number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void checkOutcome(std::string_view text) {
    const std::optional<ReloadOutcome> parsed = parseReloadOutcome(text);
    // The model: text ending in LF whose first line is three words separated by single blanks: a process ID from
    // 1 to INT_MAX, a count that fits an unsigned long, and ok or refused.
    const std::vector<std::string> lines = splitLines(text);
    std::vector<std::string> words(1);
    if (!lines.empty())
        for (char c : lines.front()) {
            if (c == ' ')
                words.emplace_back();
            else
                words.back().push_back(c);
        }
    const bool expected = !text.empty() && text.back() == '\n' && words.size() == 3 && number(words[0]) &&
                          *number(words[0]) >= 1 && *number(words[0]) <= INT_MAX && number(words[1]) &&
                          *number(words[1]) <= ULONG_MAX && words[1].size() <= 20 && words[0].size() <= 20 &&
                          (words[2] == "ok" || words[2] == "refused");
    if (parsed.has_value() != expected) fuzzutil::fail(expected ? "a well-formed outcome refused" : "an ill-formed one taken");
    if (!parsed) return;
    if (parsed->pid != static_cast<pid_t>(*number(words[0])) || parsed->number != *number(words[1]))
        fuzzutil::fail("the numbers differ");
    if (parsed->applied != (words[2] == "ok")) fuzzutil::fail("the verdict differs");
    if (parsed->lines != std::vector<std::string>(lines.begin() + 1, lines.end())) fuzzutil::fail("the lines differ");
    if (parseReloadOutcome(reloadOutcomeText(*parsed)) != parsed) fuzzutil::fail("a written outcome reads back differently");
}

void checkScript(std::string_view text) {
    const std::string name = "sales";
    const std::optional<std::string> directory = directoryInInitScript(text, name);
    if (!directory) return;
    // Whatever it found is an absolute directory, named on a comment line of the opening block.
    if (directory->empty() || directory->front() != '/' || directory->back() != '/') fuzzutil::fail("not a directory");
    const std::string line = "# config:      " + *directory + name + ".ini";
    bool inOpening = true, named = false;
    for (const std::string& each : splitLines(std::string(text) + "\n")) {
        if (each.empty() || each.front() != '#') inOpening = false;
        if (inOpening && each == line) named = true;
    }
    if (!named) fuzzutil::fail("a directory no comment line names");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) return -1;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        checkOutcome(text);
    else
        checkScript(text);
    return 0;
}
