// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A-Z as a-z, every other byte as it is: the one letter-case folding of the
// program (which never sets a locale), for keys, keywords and options alike.
char foldCase(char c);

// Equality after foldCase, of the whole texts or of their first `len`
// characters (texts shorter than that compare whole). A NUL byte is a character
// like any other.
bool icmp(std::string_view left, std::string_view right);
bool icmp(std::string_view left, std::string_view right, size_t len);

// Order after foldCase, byte by byte, a shorter text before its continuations.
bool lessIgnoringCase(std::string_view left, std::string_view right);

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
