// Case-insensitive property maps: configuration values, defaults, engine environments.
#pragma once

#include <map>
#include <string>
#include <string_view>

// Orders keys byte by byte after folding A-Z to a-z (util/text.h), so that
// keys differing only in letter case are one key.
struct ci_less {
    bool operator()(std::string_view s1, std::string_view s2) const;
};

using propType = std::map<std::string, std::string, ci_less>;
using propIterator = propType::const_iterator;

// The value of `key` in `map` without adding the key: an absent key reads as empty.
const std::string& valueOf(const propType& map, const std::string& key);
