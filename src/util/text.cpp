/*
 * Compares texts without regard to ASCII letter case, trims them and writes numbers, all without a
 * locale. Equality and order both go through foldCase(), so they agree on which letters match.
 */
#include "util/text.h"

#include "util/login_path.h"

LOGIN_PATH char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

LOGIN_PATH bool icmp(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    for (size_t i = 0; i < left.size(); ++i)
        if (foldCase(left[i]) != foldCase(right[i])) return false;
    return true;
}

bool icmp(std::string_view left, std::string_view right, size_t len) {
    // substr() stops at the end of a shorter text: "abc" and "ABCD" are equal for a `len` of 3 but
    // not of 4.
    return icmp(left.substr(0, len), right.substr(0, len));
}

LOGIN_PATH bool lessIgnoringCase(std::string_view left, std::string_view right) {
    const size_t n = left.size() < right.size() ? left.size() : right.size();
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up sort after ASCII even where char is signed.
        const auto a = static_cast<unsigned char>(foldCase(left[i]));
        const auto b = static_cast<unsigned char>(foldCase(right[i]));
        if (a != b) return a < b;
    }
    return left.size() < right.size();
}

void trimTrailing(std::string& str, int (*functor)(int)) {
    while (!str.empty() && functor(static_cast<unsigned char>(str.back()))) str.pop_back();
}

LOGIN_PATH char* decimalBefore(char* end, unsigned long value) {
    // The body runs before the test, so 0 still gives one digit.
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}
