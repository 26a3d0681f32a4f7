// The audit file's rotation size and interval as the log monitor reads them; sizes against an exact decimal model.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "config/typed_values.h"

namespace {

// floor(0.digits * multiplier), by long multiplication of the decimal digits.
uint64_t fractionPart(const std::string& digits, uint64_t multiplier) {
    std::vector<uint64_t> product(digits.size(), 0);
    uint64_t carry = 0;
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
        // Setting bit 0x20 folds upper case onto lower case, so "K" and "k" count alike.
        const char u = static_cast<char>(c | 0x20);
        if (u == 'k' || u == 'm' || u == 'g') {
            ++units;
            multiplier = u == 'k' ? 1024 : u == 'm' ? 1048576 : 1073741824;
            // The unit is blanked wherever it stands, so "K5" reads as "5K", while "1K5" keeps a
            // blank between its digits and fails the digit check.
            c = ' ';
        }
    }
    if (units > 1) return false;
    // Only blanks may lead, but any white space may trail: a leading tab stays in the number and
    // is refused below.
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || last == std::string::npos || last < first) return false;
    const std::string number = text.substr(first, last - first + 1);
    const size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    // One side of the point may be empty, as in "5." or ".5", but not both. A second point lands
    // in the fraction and fails the digit check.
    if ((whole + fraction).empty()) return false;
    for (char c : whole + fraction)
        if (c < '0' || c > '9') return false;
    unsigned __int128 value = 0;
    for (char c : whole) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at each digit so that a long number cannot wrap the 128-bit value; the product
        // below then stays under 2^94.
        if (value > UINT64_MAX) return false;
    }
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
    const auto parsed = parseByteSize(text);
    if (parsed.has_value() != valid) fuzzutil::fail(valid ? "refused a valid size" : "accepted an invalid size");
    if (parsed && *parsed != expected) fuzzutil::fail("size differs from the model");
    // The reader: at least one byte, and an empty value is the table's 1G.
    try {
        const auto read = numberValue("LogRotationSize", text);
        if (!read) fuzzutil::fail("no rotation size");
        if (text.empty() ? *read != (1ull << 30) : (!valid || expected == 0 || *read != expected))
            fuzzutil::fail("rotation size differs from the model");
    } catch (const BadValue&) {
        // A refusal is right only for text the model refuses too or for a size of zero, such as
        // "0.0001K", which rounds down to 0.
        if (valid && expected > 0) fuzzutil::fail("refused a valid rotation size");
    }
    try {
        const auto interval = numberValue("LogRotationInterval", text);
        if (!interval || *interval > 100ull * 366 * 86400) fuzzutil::fail("interval out of its range");
        // Whatever the reader accepts must equal the plain parse over the full 64-bit range; empty
        // text is left out because it stands for the default.
        if (!text.empty() && parseBasedNumber(text, 0, UINT64_MAX) != interval) fuzzutil::fail("interval differs");
    } catch (const BadValue&) {
        if (text.empty()) fuzzutil::fail("refused the default interval");
    }
    return 0;
}
