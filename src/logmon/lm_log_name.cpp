// Audit file names: the first %N is a running counter, the rest is strftime.
#include <ctime>
#include <string>
#include <vector>

#include "logmon/logmon.h"
#include "util/error.h"

namespace {

constexpr size_t kMaxNameLength = 64 * 1024;

}  // namespace

std::string lmLogSink::getNextLogName() {
    // A constant pattern is the file name itself.
    if (m_namePattern.find('%') == std::string::npos) return m_namePattern;
    std::string pattern = m_namePattern;
    replaceLogCountInName(pattern);
    return formatDateTime(std::time(nullptr), pattern.c_str());
}

// Replaces the first %N conversion (not the N of a "%%N") by the counter.
bool lmLogSink::replaceLogCountInName(std::string& pattern) {
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (pattern[i + 1] == 'N') {
            pattern.replace(i, 2, std::to_string(m_logCount++));
            return true;
        }
        ++i;  // skip the conversion letter, so "%%" stays a literal percent sign
    }
    return false;
}

std::string lmLogSink::formatDateTime(time_t timeIn, const char* fmt) {
    std::tm local{};
    if (!::localtime_r(&timeIn, &local)) throw Error("invalid log name pattern");
    std::vector<char> buffer(256);
    for (;;) {
        size_t n = std::strftime(buffer.data(), buffer.size(), fmt, &local);
        if (n > 0) return std::string(buffer.data(), n);
        if (buffer.size() >= kMaxNameLength) throw Error("invalid log name pattern");
        buffer.resize(buffer.size() * 4);
    }
}
