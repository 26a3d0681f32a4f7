// Reading a fixed-width text field of the login block.
#pragma once

#include <cstring>
#include <string>

// The field's bytes up to its first NUL, or all `width` of them when it holds none.
inline std::string loginText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

template <size_t N>
inline std::string loginText(const char (&field)[N]) {
    return loginText(field, N);
}
