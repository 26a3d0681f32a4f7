// Messages of the installer actions for the person at the terminal.
#pragma once

#include <string_view>

#include "config/findings.h"

// Writes `text` and a line end to standard error with one system call.
void sayLine(std::string_view text);

// Writes `text` to standard error without ending the line (a label that the
// next message completes).
void sayText(std::string_view text);

// Every line of `findings`, each with sayLine.
void say(const Findings& findings);
