// The audit sink's settings: name pattern, rotation interval and rotation size.
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <utility>

#include "config/typed_values.h"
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

// The form of parseByteSize; throws Error("invalid file size").
std::uint64_t lmLogSink::parseFileSize(const std::string& fileSizeIn) {
    const auto bytes = parseByteSize(fileSizeIn);
    if (!bytes) invalidSize();
    return *bytes;
}
