// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>

// Equality without regard to letter case (A-Z against a-z), of the whole texts
// or of their first `len` characters.
bool icmp(const std::string& left, const std::string& right);
bool icmp(const std::string& left, const std::string& right, size_t len);

// Writes `value` in decimal into the characters just before `end`, without
// allocating (for a process about to become the engine); returns where the
// digits begin. Room for 20 digits covers every value.
char* decimalBefore(char* end, unsigned long value);

// Appends `value` in decimal to a string of any allocator.
template <class Text>
void appendDecimal(Text& out, unsigned long value) {
    char digits[20];
    char* const end = digits + sizeof digits;
    const char* start = decimalBefore(end, value);
    out.append(start, static_cast<size_t>(end - start));
}

// Drops the trailing characters for which `functor` (such as isspace) holds.
void trimTrailing(std::string& str, int (*functor)(int));
