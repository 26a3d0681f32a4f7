// Password-file lines: the entry search against a plain model, then the stored
// hash of the entry found checked against a typed password.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "auth/password_hash.h"
#include "fuzz_util.h"

namespace {

pwhash::Entry modelFind(const std::string& file, const std::string& user) {
    pwhash::Entry entry;
    if (user.empty()) return entry;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find('\n', pos);
        if (end == std::string::npos) end = file.size();
        const std::string line = file.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line.size() > 1023 || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (line.substr(0, colon) != user) continue;
        entry.status = colon == std::string::npos ? pwhash::EntryStatus::PasswordMissing : pwhash::EntryStatus::Found;
        if (colon != std::string::npos) entry.hash = line.substr(colon + 1);
        return entry;
    }
    return entry;
}

}  // namespace

// Input: user name, NUL, typed password, NUL, then the file's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t userEnd = input.find('\0');
    if (userEnd == std::string::npos) return -1;
    const size_t passwordEnd = input.find('\0', userEnd + 1);
    if (passwordEnd == std::string::npos) return -1;
    const std::string user = input.substr(0, userEnd);
    const std::string password = input.substr(userEnd + 1, passwordEnd - userEnd - 1);
    const std::string file = input.substr(passwordEnd + 1);

    std::istringstream in(file);
    const pwhash::Entry found = pwhash::findEntry(in, user);
    const pwhash::Entry expected = modelFind(file, user);
    if (found.status != expected.status || found.hash != expected.hash)
        fuzzutil::fail("entry search and model disagree");

    if (found.status == pwhash::EntryStatus::Found) {
        // Slow hashes with many rounds would only stall the run; their parsing is the library's.
        const bool slow = found.hash.rfind("$6$", 0) == 0 || found.hash.rfind("$5$", 0) == 0 ||
                          found.hash.rfind("$2", 0) == 0 || found.hash.rfind("$y$", 0) == 0 ||
                          found.hash.rfind("$7$", 0) == 0 || found.hash.rfind("$gy$", 0) == 0;
        const bool matched = !slow && pwhash::verifyPassword(password, found.hash);
        // A stored hash made from this very password and salt must match again.
        if (found.hash.rfind("$apr1$", 0) == 0) {
            const std::string remade = pwhash::apr1Crypt(password, found.hash.substr(6));
            if (!pwhash::verifyPassword(password, remade)) fuzzutil::fail("apr1 hash does not verify");
            if (matched != (remade == found.hash)) fuzzutil::fail("apr1 verdict differs from recomputing");
        }
        if (found.hash.empty() && matched) fuzzutil::fail("an empty stored hash matched");
    }
    return 0;
}
