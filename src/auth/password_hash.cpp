/*
 * Turns a password and a stored hash into a yes or no, and picks the user's hash out of a password
 * file. findEntry yields a hash and, through DummyPicker, a setting for dummy checks; the two
 * Evenly functions take such a pair, check the password and add the dummy's work when the hash has
 * no setting. verifyPassword computes the "$apr1$" form here with Md5 and hands every other form
 * to the system's crypt. Those crypt calls share one static work area, so two must not run at
 * once.
 */
#include "auth/password_hash.h"

#include <crypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "util/error.h"
#include "util/openssl.h"

namespace pwhash {
namespace {

constexpr std::string_view kApr1Magic = "$apr1$";
constexpr std::string_view kItoa64 = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kMaxLine = 1023;

using Digest = std::array<unsigned char, 16>;

// Incremental MD5 over OpenSSL's EVP interface.
class Md5 {
public:
    Md5() : m_ctx(EVP_MD_CTX_new()) {
        if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_md5(), nullptr) != 1)
            throw Error("MD5 is not available");
    }
    Md5& add(std::string_view data) {
        EVP_DigestUpdate(m_ctx.get(), data.data(), data.size());
        return *this;
    }
    Md5& add(const unsigned char* data, size_t len) {
        EVP_DigestUpdate(m_ctx.get(), data, len);
        return *this;
    }
    // Ends the digest: the context takes no more data afterwards, so each digest needs its own
    // Md5.
    Digest finish() {
        Digest out{};
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(m_ctx.get(), out.data(), &len) != 1 || len != out.size())
            throw Error("MD5 failed");
        return out;
    }

private:
    MdCtxPtr m_ctx;
};

// Writes the lowest six bits first: value 200 with count 2 gives "61", for 200 & 63 = 8 picks '6'
// and the remaining 3 picks '1'.
void to64(std::string& out, unsigned long value, int count) {
    while (count-- > 0) {
        out.push_back(kItoa64[value & 0x3f]);
        value >>= 6;
    }
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool constantTimeEquals(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    // volatile keeps the compiler from ending the loop at the first difference.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < left.size(); ++i)
        diff = diff | static_cast<unsigned char>(left[i] ^ right[i]);
    return diff == 0;
}

std::string apr1Crypt(std::string_view password, std::string_view salt) {
    // The salt ends at the first '$' and is at most 8 characters long.
    salt = salt.substr(0, salt.find('$'));
    salt = salt.substr(0, 8);

    Digest alt = Md5().add(password).add(salt).add(password).finish();

    Md5 ctx;
    ctx.add(password).add(kApr1Magic).add(salt);
    // The first digest is repeated to the password's length: 20 characters add 16 bytes, then 4.
    for (size_t left = password.size(); left > 0; left -= std::min<size_t>(left, 16))
        ctx.add(alt.data(), std::min<size_t>(left, 16));
    // Walks the bits of the length from the lowest up: length 5 (binary 101) adds a zero byte, the
    // first character, a zero byte. An empty password adds nothing.
    for (size_t bits = password.size(); bits != 0; bits >>= 1) {
        if (bits & 1) {
            const unsigned char zero = 0;
            ctx.add(&zero, 1);
        } else {
            ctx.add(password.substr(0, 1));
        }
    }
    Digest fin = ctx.finish();

    // A thousand rounds to slow down guessing.
    for (int i = 0; i < 1000; ++i) {
        Md5 round;
        if (i & 1)
            round.add(password);
        else
            round.add(fin.data(), fin.size());
        // The salt is left out of each round divisible by 3 and this password of each divisible by
        // 7; round 0 lacks both and hashes only the digest and the password.
        if (i % 3) round.add(salt);
        if (i % 7) round.add(password);
        if (i & 1)
            round.add(fin.data(), fin.size());
        else
            round.add(password);
        fin = round.finish();
    }

    std::string out(kApr1Magic);
    out.append(salt);
    out.push_back('$');
    auto triple = [&](int a, int b, int c) {
        to64(out, (static_cast<unsigned long>(fin[a]) << 16) | (static_cast<unsigned long>(fin[b]) << 8) | fin[c], 4);
    };
    // The byte order is part of the format and must stay, including the last triple, which ends in
    // byte 5. Five triples of 4 characters and byte 11 alone in 2 make 22 characters.
    triple(0, 6, 12);
    triple(1, 7, 13);
    triple(2, 8, 14);
    triple(3, 9, 15);
    triple(4, 10, 5);
    to64(out, fin[11], 2);
    return out;
}

// The work area of crypt: 32 KiB, of which a check writes a few pages. One check
// at a time uses it (the service has one thread), so it is made once, in pages
// that no other process of the service has written.
crypt_data& cryptArea() {
    static crypt_data area;  // zeroed, as crypt_rn wants it before its first use
    return area;
}

bool verifyCrypt(std::string_view password, std::string_view stored) {
    // Longer passphrases and settings than crypt takes never match anyway.
    char phrase[CRYPT_MAX_PASSPHRASE_SIZE];
    char setting[CRYPT_OUTPUT_SIZE];
    // ">=" leaves room for the terminating zero that crypt needs and the views lack.
    if (stored.empty() || password.size() >= sizeof phrase || stored.size() >= sizeof setting) return false;
    password.copy(phrase, password.size());
    phrase[password.size()] = '\0';
    stored.copy(setting, stored.size());
    setting[stored.size()] = '\0';
    // The stored hash itself serves as the setting: crypt takes method, cost and salt from its
    // front.
    const char* result = crypt_rn(phrase, setting, &cryptArea(), sizeof(crypt_data));
    // An ordinary memset could be optimised away here, as nothing reads the phrase again.
    explicit_bzero(phrase, sizeof phrase);
    if (result == nullptr || result[0] == '\0' || result[0] == '*') return false;
    return constantTimeEquals(result, stored);
}

std::string_view hashSetting(std::string_view stored) {
    const auto inAlphabet = [](std::string_view text) {
        return text.find_first_not_of(kItoa64) == std::string_view::npos;
    };
    // bcrypt: "$2b$", two digits of cost, "$" and 22 characters of salt.
    if (stored.size() >= 29 && startsWith(stored, "$2") && stored[3] == '$' && stored[6] == '$')
        return stored.substr(0, 29);
    // "$id$[params$]salt$hash": everything up to the last '$'.
    if (startsWith(stored, "$")) {
        // "$6$salt$hash" has three '$'; with fewer, no salt is marked off from a hash.
        if (std::count(stored.begin(), stored.end(), '$') < 3) return {};
        return stored.substr(0, stored.rfind('$') + 1);
    }
    // Traditional DES (2 characters of salt) and its extended form ("_", 4 of count, 4 of salt).
    if (stored.size() == 13 && inAlphabet(stored)) return stored.substr(0, 2);
    // '_' is outside the alphabet, so only the rest is tested; 1 + 4 + 4 characters make the
    // setting's 9.
    if (stored.size() == 20 && stored[0] == '_' && inAlphabet(stored.substr(1))) return stored.substr(0, 9);
    return {};
}

std::string_view settingKind(std::string_view setting) {
    if (setting.size() == 29 && startsWith(setting, "$2")) return setting.substr(0, 7);
    if (startsWith(setting, "$") && setting.size() >= 2) {
        // Drops the closing '$', then the salt: "$6$rounds=5000$salt$" becomes "$6$rounds=5000$",
        // and "$6$salt$" becomes "$6$".
        const std::string_view withoutEnd = setting.substr(0, setting.size() - 1);
        return withoutEnd.substr(0, withoutEnd.rfind('$') + 1);
    }
    if (startsWith(setting, "_")) return setting.substr(0, 5);
    return setting.empty() ? std::string_view() : "DES";
}

void DummyPicker::add(std::string_view stored) {
    const std::string_view setting = hashSetting(stored);
    if (setting.empty()) return;
    const std::string_view kindName = settingKind(setting);
    auto found = m_kinds.find(kindName);
    if (found == m_kinds.end()) found = m_kinds.emplace(std::pmr::string(kindName), Kind{}).first;
    Kind& kind = found->second;
    if (kind.count++ == 0) kind.setting = setting;
    // A kind takes the lead only by passing the leader's count: after one hash of kind A and two
    // of kind B, B's first setting is the choice.
    if (kind.count > m_bestCount) {
        m_bestCount = kind.count;
        m_best = kind.setting;
    }
}

void spendDummyCheck(std::string_view password, std::string_view setting) {
    if (!setting.empty()) {
        (void)verifyPassword(password, setting);
        return;
    }
    // Made once, at the first call that needs it. The null prefix and zero count ask for crypt's
    // default method and cost.
    static const std::string fallback = [] {
        char buffer[CRYPT_GENSALT_OUTPUT_SIZE];
        const char* made = crypt_gensalt_rn(nullptr, 0, nullptr, 0, buffer, sizeof buffer);
        return std::string(made != nullptr ? made : "$6$ukesud.dummy$");
    }();
    (void)verifyCrypt(password, fallback);
}

bool verifyCryptEvenly(std::string_view password, std::string_view stored, std::string_view dummy) {
    const bool matched = verifyCrypt(password, stored);
    // An entry with a setting has already cost a real check, so only the others pay for the dummy,
    // whose outcome cannot change the verdict.
    if (hashSetting(stored).empty()) spendDummyCheck(password, dummy);
    return matched;
}

bool verifyPasswordEvenly(std::string_view password, std::string_view stored, std::string_view dummy) {
    const bool matched = verifyPassword(password, stored);
    if (hashSetting(stored).empty()) spendDummyCheck(password, dummy);
    return matched;
}

bool verifyPassword(std::string_view password, std::string_view stored) {
    if (startsWith(stored, kApr1Magic)) {
        // apr1Crypt cuts the salt off at the next '$', so the stored hash may follow it. The whole
        // forms are then compared.
        const std::string computed = apr1Crypt(password, stored.substr(kApr1Magic.size()));
        return constantTimeEquals(computed, stored);
    }
    return verifyCrypt(password, stored);
}

Entry findEntry(std::string_view file, std::string_view user) {
    Entry entry;
    DummyPicker picker;
    while (!file.empty()) {
        const size_t end = file.find('\n');
        const std::string_view line = file.substr(0, end);
        file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
        if (line.empty() || line.size() > kMaxLine || line[0] == '#') continue;
        const size_t colon = line.find(':');
        // Comes before the name test, so the user's own hash counts towards the choice as well.
        if (colon != std::string_view::npos) picker.add(line.substr(colon + 1));
        // An empty user reads on to the end, so a line such as ":hash" cannot match it. Without a
        // colon the whole line is the name.
        if (user.empty() || line.substr(0, colon) != user) continue;
        if (colon == std::string_view::npos) {
            entry.status = EntryStatus::PasswordMissing;
        } else {
            entry.status = EntryStatus::Found;
            // Only the first ':' separates: "ann:x:y" gives the hash "x:y".
            entry.hash = line.substr(colon + 1);
        }
        break;
    }
    entry.dummy = picker.setting();
    return entry;
}

}  // namespace pwhash
