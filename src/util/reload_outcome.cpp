#include "util/reload_outcome.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "util/safe_file.h"
#include "util/trusted_file.h"
#include "util/unique_fd.h"

namespace {

// Decimal digits only, no sign or blank, not above `max`.
std::optional<unsigned long long> decimal(std::string_view text, unsigned long long max) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string reloadOutcomePath(const std::string& serviceName) { return "/var/run/" + serviceName + ".reload"; }

std::string reloadOutcomeText(const ReloadOutcome& outcome) {
    std::string text = std::to_string(outcome.pid) + " " + std::to_string(outcome.number) +
                       (outcome.applied ? " ok\n" : " refused\n");
    for (const std::string& line : outcome.lines) text.append(line).append(1, '\n');
    return text;
}

std::optional<ReloadOutcome> parseReloadOutcome(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::nullopt;
    const size_t firstEnd = text.find('\n');
    const std::string_view first = text.substr(0, firstEnd);
    const size_t blank1 = first.find(' ');
    const size_t blank2 = blank1 == std::string_view::npos ? blank1 : first.find(' ', blank1 + 1);
    if (blank2 == std::string_view::npos) return std::nullopt;
    const auto pid = decimal(first.substr(0, blank1), INT_MAX);
    const auto number = decimal(first.substr(blank1 + 1, blank2 - blank1 - 1), ULONG_MAX);
    const std::string_view verdict = first.substr(blank2 + 1);
    if (!pid || *pid == 0 || !number || (verdict != "ok" && verdict != "refused")) return std::nullopt;

    ReloadOutcome outcome;
    outcome.pid = static_cast<pid_t>(*pid);
    outcome.number = static_cast<unsigned long>(*number);
    outcome.applied = verdict == "ok";
    for (std::string_view rest = text.substr(firstEnd + 1); !rest.empty();) {
        const size_t end = rest.find('\n');
        outcome.lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return outcome;
}

// Written beside its place and renamed into it, so that a reader finds the old outcome or the whole new one.
// Root's alone: a refused reload's lines may name the files that hold the service's secrets.
bool writeReloadOutcome(const std::string& path, const ReloadOutcome& outcome) {
    const std::string fresh = path + ".new";
    if (!writeOwnedFile(fresh, reloadOutcomeText(outcome), 0600)) return false;
    if (::rename(fresh.c_str(), path.c_str()) == 0) return true;
    (void)::unlink(fresh.c_str());  // a left-over beside the file is replaced by the next reload
    return false;
}

std::optional<ReloadOutcome> readReloadOutcome(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    std::string text;
    if (!file || !readWholeFile(file.get(), text)) return std::nullopt;
    return parseReloadOutcome(text);
}
