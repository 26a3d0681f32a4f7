// Small helpers shared by the load generators: "-name=value" options, a clock and
// percentiles.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Options written "-name=value" (or "-name" alone for a flag); anything else is an error.
class Options {
public:
    // Splits at the first '=', so "-source=a=b" stores "a=b" under "source". A name given twice
    // keeps its last value, and a lone "-" is refused.
    Options(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg.size() < 2 || arg[0] != '-') throw std::invalid_argument("unexpected argument " + arg);
            const size_t eq = arg.find('=');
            if (eq == std::string::npos) m_values[arg.substr(1)] = "";
            else m_values[arg.substr(1, eq - 1)] = arg.substr(eq + 1);
        }
    }
    bool has(const std::string& name) const { return m_values.count(name) != 0; }
    std::string text(const std::string& name, const std::string& fallback = "") const {
        auto it = m_values.find(name);
        return it == m_values.end() ? fallback : it->second;
    }
    // The fallback stands in only for an absent option. One present without a value, as in
    // "-port", holds empty text, from which strtol reads nothing, so it throws. The check on end
    // also refuses trailing characters such as "80x".
    long number(const std::string& name, long fallback) const {
        auto it = m_values.find(name);
        if (it == m_values.end()) return fallback;
        char* end = nullptr;
        const long value = std::strtol(it->second.c_str(), &end, 10);
        if (end == it->second.c_str() || *end != '\0') throw std::invalid_argument("-" + name + " wants a number");
        return value;
    }
    double real(const std::string& name, double fallback) const {
        auto it = m_values.find(name);
        if (it == m_values.end()) return fallback;
        char* end = nullptr;
        const double value = std::strtod(it->second.c_str(), &end);
        if (end == it->second.c_str() || *end != '\0') throw std::invalid_argument("-" + name + " wants a number");
        return value;
    }

private:
    std::map<std::string, std::string> m_values;
};

// The nearest-rank percentile of sorted samples (0 when there are none).
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Adding just under one before the cast rounds a fraction up and leaves a whole number alone:
    // p 50 of 5 samples gives 2.5, then rank 3, while p 50 of 4 gives exactly 2.
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    // With p at 0 the rank comes out as 0, and rank - 1 would wrap round to a huge index.
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

}  // namespace bench
