// What the file reader and the loader pass over without a word, said aloud: lines
// that set nothing, and yes/no values the service will not take as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// One "Warning - " line on standard error for each stray line of `text`, read from `fileName`.
void warnStrayLines(std::string_view text, const std::string& fileName, StrayFile file);

// How the service reads a yes/no property.
enum class BooleanReading {
    Settled,    // the loader settles the forms of parseBool and puts the default in place of anything else
    TrueOnly,   // only "true" (any letter case) is on; anything else is off
    FalseOnly,  // only "false" (any letter case) is off; anything else is on
};

struct BooleanProperty {
    const char* key;
    BooleanReading reading;
};

// Every yes/no property that something reads, with how it is read.
const std::vector<BooleanProperty>& booleanProperties();

// The value that applies for the yes/no property `property` written as `value`
// ("true" or "false"), and whether it is the value as written: false when the
// loader replaces it or the reader takes it for what it is not sure to mean.
struct BooleanOutcome {
    std::string applies;
    bool asWritten = true;
};
BooleanOutcome booleanOutcome(const BooleanProperty& property, std::string_view value, std::string_view defaultValue);

// One "Warning - " line for each yes/no value of `values` that the service will not
// take as written, naming the key, the value and the value that applies.
void warnUnreadBooleans(const propType& values);

// One "Warning - " line for each property of `values` that is kept and listed
// but read by nothing, set to ask for what its name promises (RequireSSL = true,
// say), naming the setting that does it.
void warnIneffectiveSettings(const propType& values);
