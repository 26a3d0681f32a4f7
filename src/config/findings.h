// What a check finds, as values: the checks of config/ return their findings and
// never print, and the edges that run them (the command line, the installer, a
// start and a reload) decide where the lines go.
#pragma once

#include <string>
#include <vector>

struct Finding {
    enum class Severity { Note, Warning, Error };
    Severity severity = Severity::Note;
    // The property the finding is about, when it is about one.
    std::string key;
    // As a person reads them: "Error - ..." or "Warning - ..." (a note as it
    // is), then the lines that continue it, indented.
    std::vector<std::string> lines;
    // A remark on how the files read (their names, lines that set nothing, keys
    // no service knows, yes/no values not taken as written, secrets others may
    // read): a start, -check and the installer show remarks; a reload does not.
    bool remark = false;

    static Finding error(std::string key, const std::string& text, std::vector<std::string> more = {});
    static Finding warning(std::string key, const std::string& text, std::vector<std::string> more = {});
    static Finding note(const std::string& line);
};

using Findings = std::vector<Finding>;

bool hasErrors(const Findings& findings);
void append(Findings& to, Findings more);
// Marks every finding of `findings` a remark.
Findings asRemarks(Findings findings);
// The lines of every finding, in order; the remarks' only `withRemarks`.
std::vector<std::string> printedLines(const Findings& findings, bool withRemarks = true);
