// The configuration file reader against a plain model of its line grammar (lines of any
// length), the same file behind a long line, the boolean checks, and a listing read back.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/propnames.h"
#include "config/strict_check.h"
#include "config/typed_values.h"
#include "fuzz_util.h"

namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Every line whole, however long; NUL, CR and "#" each end the text of their line.
std::vector<std::pair<std::string, std::string>> modelRead(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t pos = 0;
    while (pos < file.size()) {
        const size_t end = file.find('\n', pos);
        std::string line = file.substr(pos, (end == std::string::npos ? file.size() : end) - pos);
        for (char stop : {'\0', '\r', '#'}) {
            const size_t at = line.find(stop);
            if (at != std::string::npos) line.resize(at);
        }
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            entries.emplace_back(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return entries;
}

// The numbers of the lines that hold text but no "=": split at LF, each cut at NUL, CR and "#", blanks trimmed.
std::vector<size_t> modelStrayLines(const std::string& file) {
    std::vector<size_t> numbers;
    size_t number = 0;
    for (size_t pos = 0; pos < file.size();) {
        size_t end = file.find('\n', pos);
        if (end == std::string::npos) end = file.size();
        std::string line = file.substr(pos, end - pos);
        ++number;
        for (char stop : {'\0', '\r', '#'}) {
            const size_t at = line.find(stop);
            if (at != std::string::npos) line.resize(at);
        }
        line = trimmed(line);
        if (!line.empty() && line.find('=') == std::string::npos) numbers.push_back(number);
        pos = end + 1;
    }
    return numbers;
}

propType readText(const std::string& text) {
    std::istringstream in(text);
    propType read;
    in >> read;
    return read;
}

void expectSame(const propType& read, const propType& expected, const std::string& what) {
    if (read.size() != expected.size()) fuzzutil::fail(what + ": reader and model disagree on the number of keys");
    for (const auto& [key, value] : expected) {
        auto it = read.find(key);
        if (it == read.end() || it->second != value) fuzzutil::fail(what + ": reader and model disagree on " + key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    const propType read = readText(file);
    propType expected;
    for (auto& [key, value] : modelRead(file)) expected[key] = value;
    expectSame(read, expected, "file");

    // Behind a line longer than any buffer the reader might have, every key of the file still counts.
    const size_t longLength = 512 + (size == 0 ? 0 : data[0]) * 37;
    const std::string longValue(longLength, size == 0 ? 'x' : static_cast<char>('a' + data[size - 1] % 26));
    propType behind{{"LongLine", longValue}};
    for (const auto& [key, value] : expected) behind[key] = value;
    expectSame(readText("LongLine = " + longValue + "\n" + file), behind, "file after a long line");

    // Lines that hold text but set nothing are the ones told; a section header is one of them.
    std::vector<size_t> told;
    for (const StrayLine& line : strayLines(file)) {
        told.push_back(line.number);
        if (line.text.empty() || line.text.find('=') != std::string::npos) fuzzutil::fail("a stray line sets something");
        if (line.sectionHeader != (line.text.front() == '[' && line.text.back() == ']' && line.text.size() >= 2))
            fuzzutil::fail("a section header told wrongly");
    }
    if (told != modelStrayLines(file)) fuzzutil::fail("stray lines differ from the model");

    // Every yes/no property settles to "true", "false" or its default, and to what its one reader makes of the
    // value as read; the listing never fails.
    CKesuDConfig config;
    for (const auto& [key, value] : read) config[key] = value;
    for (const char* name : booleanProperties()) {
        const std::string written = config[name];
        config.checkBool(name);
        const std::string& value = config[name];
        if (value != "true" && value != "false" && value != config.m_defaults[name])
            fuzzutil::fail(std::string("unchecked boolean ") + name);
        if (propertyRow(name) != nullptr && booleanValue(name, written) != (value == "true"))
            fuzzutil::fail(std::string("the loader and the reader disagree on ") + name);
    }
    std::ostringstream listing;
    listing << config << read;

    // Every key and value the writers' rule lets through reads back from a listing as it was.
    propType plain;
    for (const auto& [key, value] : read)
        if (!unwritableReason(key, FileField::Key) && !unwritableReason(value, FileField::Value)) plain[key] = value;
    std::ostringstream written;
    written << plain;
    if (readText(written.str()) != plain) fuzzutil::fail("a listing does not read back to its map");
    // And the rule passes nothing a line could not carry, whatever the key or value.
    for (const std::string& text : {file, trimmed(file)}) {
        if (!unwritableReason(text, FileField::Value) && readText("Key = " + text) != propType{{"Key", text}})
            fuzzutil::fail("a value the rule lets through does not read back");
        if (!unwritableReason(text, FileField::Key) && readText(text + " = v") != propType{{text, "v"}})
            fuzzutil::fail("a name the rule lets through does not read back");
    }
    return 0;
}
