// The macros of audit event data: "$(sequenceNumber)" and "$(logFilename)".
#pragma once

#include <string>
#include <string_view>

// Appends `event` to `out` with its macros expanded: "$(sequenceNumber)" becomes
// the number after `sequence` (which it advances), "$(logFilename)" becomes
// `fileName`. Nothing else is a macro: every other "$(", with whatever follows
// it, is client data and stays as it was sent. True when a macro was expanded,
// false when the event was appended as it is.
bool expandMacros(std::string_view event, unsigned int& sequence, std::string_view fileName, std::string& out);
