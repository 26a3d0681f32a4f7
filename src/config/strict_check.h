// What the file reader and the loader pass over without a word, said aloud: lines
// that set nothing, and yes/no values the service will not take as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/findings.h"
#include "config/proptype.h"

// A line of a configuration or environment file that the reader ignores although
// it holds text: no "=" (a forgotten one, or a section header).
struct StrayLine {
    size_t number = 0;  // from 1
    std::string text;   // as the reader sees it: cut at NUL, CR and "#", blanks trimmed
    bool sectionHeader = false;  // "[...]"
};

// The lines of `text` that the reader of the file grammar skips though they are neither blank nor comments.
std::vector<StrayLine> strayLines(std::string_view text);

// Which file a stray line is in: what a warning may show of it. A line of the
// environment file may hold a value (a password, a key) with a forgotten "=",
// so its text is never shown; nor is a configuration line that begins with the
// passphrase's key.
enum class StrayFile { Configuration, Environment };

// A remark (a Warning) for each stray line of `text`, read from `fileName`.
Findings strayLineFindings(std::string_view text, const std::string& fileName, StrayFile file);

// Every yes/no property that something reads. Each is read one way
// (booleanValue, typed_values.h): the loader settles the forms of parseBool to
// "true" or "false" and puts the default in place of anything else.
const std::vector<const char*>& booleanProperties();

// A remark (a Warning) for each yes/no value of `values` that the service will
// not take as written, naming the key, the value and the default it takes.
Findings unreadBooleanFindings(const propType& values);

// A remark (a Warning) for each property of `values` that is kept and listed
// but read by nothing, set to ask for what its name promises (RequireSSL =
// true, say), naming the setting that does it.
Findings ineffectiveSettingFindings(const propType& values);
