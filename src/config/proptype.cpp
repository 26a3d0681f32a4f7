#include "config/proptype.h"

#include "util/login_path.h"

namespace {

// The program never sets a locale, so only A-Z fold.
LOGIN_PATH unsigned char folded(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

}  // namespace

bool ci_less::nocase_compare::operator()(unsigned char c1, unsigned char c2) const { return folded(c1) < folded(c2); }

LOGIN_PATH bool ci_less::operator()(std::string_view s1, std::string_view s2) const {
    const size_t n = s1.size() < s2.size() ? s1.size() : s2.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = folded(static_cast<unsigned char>(s1[i]));
        const unsigned char b = folded(static_cast<unsigned char>(s2[i]));
        if (a != b) return a < b;
    }
    return s1.size() < s2.size();
}

LOGIN_PATH bool ciEqual(std::string_view s1, std::string_view s2) {
    if (s1.size() != s2.size()) return false;
    for (size_t i = 0; i < s1.size(); ++i)
        if (folded(static_cast<unsigned char>(s1[i])) != folded(static_cast<unsigned char>(s2[i]))) return false;
    return true;
}
