// The configuration file reader against a plain model of its line grammar,
// then the boolean checks and a listing read back.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/strict_check.h"
#include "fuzz_util.h"

namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Lines of at most 511 characters; a longer one counts with its first 511 and ends the file.
std::vector<std::pair<std::string, std::string>> modelRead(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find('\n', pos);
        const size_t lineEnd = end == std::string::npos ? file.size() : end;
        bool last = end == std::string::npos;
        std::string line = file.substr(pos, lineEnd - pos);
        if (line.size() > 511) {
            line.resize(511);
            last = true;
        } else if (line.size() == 511 && end == std::string::npos) {
            // 511 characters and then the end of the file: read whole, nothing follows.
        }
        for (char stop : {'\0', '\r', '#'}) {
            const size_t at = line.find(stop);
            if (at != std::string::npos) line.resize(at);
        }
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            entries.emplace_back(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
        if (last) break;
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

bool listable(const std::string& text) {
    return text.find_first_of("#\n\r=") == std::string::npos && trimmed(text) == text &&
           text.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    std::istringstream in(file);
    propType read;
    in >> read;

    propType expected;
    for (auto& [key, value] : modelRead(file)) expected[key] = value;
    if (read.size() != expected.size()) fuzzutil::fail("reader and model disagree on the number of keys");
    for (const auto& [key, value] : expected) {
        auto it = read.find(key);
        if (it == read.end() || it->second != value) fuzzutil::fail("reader and model disagree on " + key);
    }

    // Lines that hold text but set nothing are the ones told; a section header is one of them.
    std::vector<size_t> told;
    for (const StrayLine& line : strayLines(file)) {
        told.push_back(line.number);
        if (line.text.empty() || line.text.find('=') != std::string::npos) fuzzutil::fail("a stray line sets something");
        if (line.sectionHeader != (line.text.front() == '[' && line.text.back() == ']' && line.text.size() >= 2))
            fuzzutil::fail("a section header told wrongly");
    }
    if (told != modelStrayLines(file)) fuzzutil::fail("stray lines differ from the model");

    // Known booleans take "true", "false" or their default; the listing never fails.
    CKesuDConfig config;
    for (const auto& [key, value] : read) config[key] = value;
    for (const char* name : {"ServiceDisable", "ServiceDisableKesuKeys", "ServiceDisableFMS", "ServiceDisableODBC",
                             "ServiceEnableCmds", "ServiceEnableHTTPdebug", "TCPEnableKeepAlive", "TCPNoDelay"}) {
        config.checkBool(name);
        const std::string& value = config[name];
        if (value != "true" && value != "false" && value != config.m_defaults[name])
            fuzzutil::fail(std::string("unchecked boolean ") + name);
    }
    std::ostringstream listing;
    listing << config << read;

    // A listing of a map whose text survives the grammar reads back to the same map.
    propType plain;
    for (const auto& [key, value] : read)
        if (listable(key) && listable(value) && key.size() + value.size() + 3 <= 511) plain[key] = value;
    std::ostringstream written;
    written << plain;
    std::istringstream back(written.str());
    propType reread;
    back >> reread;
    if (reread != plain) fuzzutil::fail("a listing does not read back to its map");
    return 0;
}
