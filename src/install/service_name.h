// Service names become file names and arguments of the init tools, so only a
// plain set of characters is accepted.
#pragma once

#include <string>

// Letters, digits, ".", "_" and "-", not beginning with "." or "-", not empty.
bool isValidServiceName(const std::string& name);

// True for a usable name; otherwise writes an "Error - " line and returns false.
bool checkServiceName(const std::string& name);

// True when `value` holds no control character (line breaks above all), so it can
// be written into a script or unit line; otherwise writes an "Error - " line naming `what`.
bool checkPrintable(const std::string& value, const std::string& what);
