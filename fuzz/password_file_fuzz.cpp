// Password-file lines: the entry search and its dummy setting against a plain
// model, then the stored hash of the entry found checked against a typed password.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "auth/password_hash.h"
#include "fuzz_util.h"

namespace {

// The dummy setting a search should hand back: of the hashes on the entry lines
// read (up to the deciding line), the kind seen most often, a tie going to the
// kind that reached that count first; its first setting.
std::string modelDummy(const std::vector<std::string>& hashes) {
    std::map<std::string, size_t> counts;
    std::map<std::string, std::string> firstSetting;
    std::string best;
    size_t bestCount = 0;
    for (const std::string& hash : hashes) {
        const std::string setting(pwhash::hashSetting(hash));
        if (setting.empty()) continue;
        const std::string kind(pwhash::settingKind(setting));
        firstSetting.emplace(kind, setting);
        if (++counts[kind] > bestCount) {
            bestCount = counts[kind];
            best = kind;
        }
    }
    return best.empty() ? std::string() : firstSetting[best];
}

pwhash::Entry modelFind(const std::string& file, const std::string& user) {
    pwhash::Entry entry;
    std::vector<std::string> hashes;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find('\n', pos);
        if (end == std::string::npos) end = file.size();
        const std::string line = file.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line.size() > 1023 || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon != std::string::npos) hashes.push_back(line.substr(colon + 1));
        if (user.empty() || line.substr(0, colon) != user) continue;
        entry.status = colon == std::string::npos ? pwhash::EntryStatus::PasswordMissing : pwhash::EntryStatus::Found;
        if (colon != std::string::npos) entry.hash = line.substr(colon + 1);
        break;
    }
    entry.dummy = modelDummy(hashes);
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

    const pwhash::Entry found = pwhash::findEntry(file, user);
    const pwhash::Entry expected = modelFind(file, user);
    if (found.status != expected.status || found.hash != expected.hash)
        fuzzutil::fail("entry search and model disagree");
    if (found.dummy != expected.dummy) fuzzutil::fail("dummy setting and model disagree");
    // The setting comes from one of the file's own entries.
    if (!found.dummy.empty() && file.find(found.dummy) == std::string::npos)
        fuzzutil::fail("dummy setting taken from no entry");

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
            if (matched != (remade == std::string_view(found.hash)))
                fuzzutil::fail("apr1 verdict differs from recomputing");
        }
        if (found.hash.empty() && matched) fuzzutil::fail("an empty stored hash matched");
    }
    return 0;
}
