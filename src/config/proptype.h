// Case-insensitive property maps: configuration values, defaults, engine environments.
#pragma once

#include <map>
#include <string>
#include <string_view>

// Orders keys byte by byte after folding A-Z to a-z (POSIX locale), so that
// keys differing only in letter case are one key.
struct ci_less {
    struct nocase_compare {
        bool operator()(unsigned char c1, unsigned char c2) const;
    };
    bool operator()(std::string_view s1, std::string_view s2) const;
};

// Equality in that order: keys that are one key.
bool ciEqual(std::string_view s1, std::string_view s2);

using propType = std::map<std::string, std::string, ci_less>;
using propIterator = propType::const_iterator;
