// Reading the text fields of the login block.
#pragma once

#include <cstring>
#include <string>

// A field's value: its bytes up to the first NUL, or all of them when it holds none.
// Never reads past the field's width.
template <size_t N>
std::string loginField(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}
