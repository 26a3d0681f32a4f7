/*
 * Builds findings with their printed prefix and joins, marks and flattens them, so that checks
 * hand values around and their callers choose what to show.
 */
#include "config/findings.h"

#include <utility>

namespace {

Finding made(Finding::Severity severity, std::string key, std::string first, std::vector<std::string> more) {
    Finding finding;
    finding.severity = severity;
    finding.key = std::move(key);
    finding.lines.reserve(more.size() + 1);
    finding.lines.push_back(std::move(first));
    for (std::string& line : more) finding.lines.push_back(std::move(line));
    return finding;
}

}  // namespace

// Only the first line gets the prefix; the lines in `more` are stored as given, so callers supply
// the indentation.
Finding Finding::error(std::string key, const std::string& text, std::vector<std::string> more) {
    return made(Severity::Error, std::move(key), "Error - " + text, std::move(more));
}

Finding Finding::warning(std::string key, const std::string& text, std::vector<std::string> more) {
    return made(Severity::Warning, std::move(key), "Warning - " + text, std::move(more));
}

// The text gets no prefix and the key stays empty. Judge::begin builds its errors from a note for
// that reason, since its text already carries "Error - ".
Finding Finding::note(const std::string& line) { return made(Severity::Note, {}, line, {}); }

bool hasErrors(const Findings& findings) {
    for (const Finding& finding : findings)
        if (finding.severity == Finding::Severity::Error) return true;
    return false;
}

void append(Findings& to, Findings more) {
    for (Finding& finding : more) to.push_back(std::move(finding));
}

Findings asRemarks(Findings findings) {
    for (Finding& finding : findings) finding.remark = true;
    return findings;
}

std::vector<std::string> printedLines(const Findings& findings, bool withRemarks) {
    std::vector<std::string> lines;
    for (const Finding& finding : findings) {
        // A remark is dropped whole, its continuation lines included.
        if (finding.remark && !withRemarks) continue;
        lines.insert(lines.end(), finding.lines.begin(), finding.lines.end());
    }
    return lines;
}
