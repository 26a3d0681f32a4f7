// The rotation size and interval parsers; sizes against an exact decimal model.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "logmon/logmon.h"

namespace {

// floor(0.digits * multiplier), by long multiplication of the decimal digits.
uint64_t fractionPart(const std::string& digits, uint64_t multiplier) {
    std::vector<uint64_t> product(digits.size(), 0);
    uint64_t carry = 0;
    // Working from the last digit, each step keeps one decimal place and carries the rest left.
    // For "25" and 1024: 5 * 1024 = 5120 carries 512, then 2 * 1024 + 512 = 2560 carries 256,
    // which is 0.25 * 1024. No digits give 0.
    for (size_t i = digits.size(); i-- > 0;) {
        const uint64_t v = static_cast<uint64_t>(digits[i] - '0') * multiplier + carry;
        product[i] = v % 10;
        carry = v / 10;
    }
    return carry;  // whatever moved past the decimal point
}

// Returns false for text the parser must refuse.
bool modelSize(std::string text, uint64_t& result) {
    uint64_t multiplier = 1;
    int units = 0;
    for (char& c : text) {
        // Setting bit 0x20 folds upper case to lower. The unit may stand anywhere and becomes a
        // blank, so "k5" reads like "5k", while "1k5" turns into "1 5" and fails the digit check.
        const char u = static_cast<char>(c | 0x20);
        if (u == 'k' || u == 'm' || u == 'g') {
            ++units;
            multiplier = u == 'k' ? 1024 : u == 'm' ? 1048576 : 1073741824;
            c = ' ';
        }
    }
    if (units > 1) return false;
    // Only blanks are skipped in front, but other white space too at the end: a leading tab stays
    // and is refused as a non-digit.
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || last == std::string::npos || last < first) return false;
    const std::string number = text.substr(first, last - first + 1);
    const size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    // "5." and ".5" pass, a lone "." does not; a second point lands in the fraction and is refused
    // there.
    if ((whole + fraction).empty()) return false;
    for (char c : whole + fraction)
        if (c < '0' || c > '9') return false;
    unsigned __int128 value = 0;
    for (char c : whole) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at every digit, so that a long number cannot wrap the 128-bit value.
        if (value > UINT64_MAX) return false;
    }
    // "1.5k" gives 1 * 1024 + 512 = 1536.
    value = value * multiplier + fractionPart(fraction, multiplier);
    if (value > UINT64_MAX) return false;
    result = static_cast<uint64_t>(value);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint64_t expected = 0;
    const bool valid = modelSize(text, expected);
    try {
        const uint64_t got = lmLogSink::parseFileSize(text);
        if (!valid) fuzzutil::fail("accepted an invalid size");
        if (got != expected) fuzzutil::fail("size differs from the model");
    } catch (const std::runtime_error& e) {
        if (valid) fuzzutil::fail("refused a valid size");
        if (std::string(e.what()) != "invalid file size") fuzzutil::fail("unexpected message");
    }
    if (lmLogSink::parseInterval(text) < 0) fuzzutil::fail("negative interval");
    return 0;
}
