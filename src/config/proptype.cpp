/*
 * Gives property maps their order: names compare by folded bytes, and where one is a prefix of the
 * other the shorter comes first.
 */
#include "config/proptype.h"

#include <cctype>

// The program never sets a locale, so tolower folds only A-Z.
bool ci_less::nocase_compare::operator()(unsigned char c1, unsigned char c2) const {
    return std::tolower(c1) < std::tolower(c2);
}

bool ci_less::operator()(const std::string& s1, const std::string& s2) const {
    const nocase_compare less;
    const size_t n = s1.size() < s2.size() ? s1.size() : s2.size();
    for (size_t i = 0; i < n; ++i) {
        const auto a = static_cast<unsigned char>(s1[i]);
        const auto b = static_cast<unsigned char>(s2[i]);
        if (less(a, b)) return true;
        if (less(b, a)) return false;
    }
    // "Port" and "PORTAL" tie for four bytes, then 4 < 6 decides.
    return s1.size() < s2.size();
}
