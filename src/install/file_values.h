// What the installer writes into a service's files is what a start reads from
// them: the line grammar has no escapes, so a value it can't carry is refused
// before anything is written, and each text is read back before it is written.
#pragma once

#include <string>

#include "config/proptype.h"

// True when the configuration file `text` reads, as a start reads it (the table's
// defaults under the file's lines), to every value of `values` that is written
// (hidden "*" keys are not); otherwise an "Error - " line for each that differs.
bool configReadsBack(const std::string& text, const propType& values);

// True when the environment file `text` reads back to exactly `environment`;
// otherwise an "Error - " line for each variable that differs.
bool environmentReadsBack(const std::string& text, const propType& environment);
