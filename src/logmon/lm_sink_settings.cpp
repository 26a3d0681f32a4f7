// The audit sink's settings: name pattern, rotation interval and rotation size.
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "logmon/logmon.h"
#include "util/error.h"

namespace {

// Keeps "now + interval" far from overflowing time_t (about 100 years).
constexpr std::uint64_t kMaxInterval = 100ull * 366 * 86400;

[[noreturn]] void invalidSize() { throw Error("invalid file size"); }

}  // namespace

std::unique_ptr<lmLogSink> lmLogSink::createNewSink(const std::string& logNamePattern, const std::string& interval,
                                                    const std::string& size, Reporter reporter) {
    if (logNamePattern.empty())
        throw Error("invalid log name pattern: LogNamePattern is empty, no audit file can be named");
    time_t maxAge = interval.empty() ? kDefaultInterval : parseInterval(interval);
    std::uint64_t maxSize = size.empty() ? kDefaultMaxSize : parseFileSize(size);
    return std::make_unique<lmLogSink>(logNamePattern, maxAge, maxSize, std::move(reporter));
}

// Like strtoul with base 0 (0x hexadecimal, leading 0 octal, else decimal);
// text that is not a number gives 0.
time_t lmLogSink::parseInterval(const std::string& interval) {
    const char* text = interval.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text) return 0;
    if (errno == ERANGE || value > kMaxInterval) value = kMaxInterval;  // negative text wraps to huge too
    return static_cast<time_t>(value);
}

// A number of bytes, optionally with one unit letter K, M or G (powers of 1024,
// either letter case, before or after the digits) and a decimal fraction.
// Leading zeros are decimal. Throws Error("invalid file size").
std::uint64_t lmLogSink::parseFileSize(const std::string& fileSizeIn) {
    std::uint64_t multiplier = 1;
    std::string text = fileSizeIn;
    size_t unitAt = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        std::uint64_t m = 0;
        switch (text[i]) {
            case 'G': case 'g': m = 1073741824; break;
            case 'M': case 'm': m = 1048576; break;
            case 'K': case 'k': m = 1024; break;
            default: continue;
        }
        if (unitAt != std::string::npos) invalidSize();  // a second unit letter
        unitAt = i;
        multiplier = m;
        text[i] = ' ';
    }

    // One number, blanks around it only.
    size_t first = text.find_first_not_of(' ');
    size_t last = text.find_last_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || last == std::string::npos || last < first) invalidSize();
    std::string number = text.substr(first, last - first + 1);
    size_t point = std::string::npos;
    bool digits = false;
    for (size_t i = 0; i < number.size(); ++i) {
        char c = number[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && point == std::string::npos) {
            point = i;
        } else {
            invalidSize();
        }
    }
    if (!digits) invalidSize();

    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::string whole = number.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : number.substr(point + 1);
    std::uint64_t bytes = 0;
    for (char c : whole) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (bytes > (max - d) / 10) invalidSize();
        bytes = bytes * 10 + d;
    }
    if (bytes > max / multiplier) invalidSize();
    bytes *= multiplier;
    // floor(0.f1f2...fn * multiplier), exactly: fold the digits in from the last one.
    std::uint64_t part = 0;
    for (auto it = fraction.rbegin(); it != fraction.rend(); ++it)
        part = (static_cast<std::uint64_t>(*it - '0') * multiplier + part) / 10;
    if (bytes > max - part) invalidSize();
    return bytes + part;
}
