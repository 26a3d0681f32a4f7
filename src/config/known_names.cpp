#include "config/known_names.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/propnames.h"
#include "util/service_log.h"
#include "util/text.h"

namespace {

// Also known to every service, without a row in the table.
constexpr const char* kRowlessKey = "ServiceDisableODBC";

// Levenshtein distance with A-Z folded to a-z.
size_t distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const size_t substitute = diagonal + (foldCase(a[i - 1]) == foldCase(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The first of the nearest candidates, in table order.
std::string nearest(std::string_view name, bool withShortNames) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    const auto consider = [&](const char* candidate) {
        const size_t d = distance(name, candidate);
        // Strictly less, so a tie keeps the earlier candidate.
        if (d < bestDistance) bestDistance = d, best = candidate;
    };
    for (const propDescription& row : propNames) {
        consider(row.propName);
        if (withShortNames && row.propCommandLineName != nullptr) consider(row.propCommandLineName);
    }
    consider(kRowlessKey);
    return best;
}

}  // namespace

bool isKnownProperty(std::string_view key) {
    if (!key.empty() && key.front() == '*') return true;
    if (icmp(key, kRowlessKey)) return true;
    for (const propDescription& row : propNames)
        if (icmp(key, row.propName)) return true;
    return false;
}

std::string nearestProperty(std::string_view name) { return nearest(name, false); }

std::string nearestOption(std::string_view name) { return nearest(name, true); }

Findings unknownKeyFindings(const propType& read, const std::string& fileName) {
    Findings findings;
    for (const auto& [key, value] : read) {
        if (isKnownProperty(key)) continue;
        findings.push_back(Finding::warning(key, "unknown property '" + oneLine(key) + "' in " + fileName +
                                                     " is ignored; did you mean " + nearestProperty(key) + "?"));
    }
    return asRemarks(std::move(findings));
}
