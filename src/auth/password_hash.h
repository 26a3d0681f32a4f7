// Checking typed passwords against stored hashes, and finding a user's entry
// in a password file. No logging; what they make lies in the default memory
// resource (a connection process's arena).
#pragma once

#include <map>
#include <memory_resource>
#include <string>
#include <string_view>

namespace pwhash {

// Equality of two byte strings whose running time does not depend on where
// they differ (it still depends on their lengths, which are not secret).
bool constantTimeEquals(std::string_view left, std::string_view right);

// The "$apr1$" MD5-based hash of `password` with `salt` (at most 8 characters
// are used), as the whole stored form "$apr1$" salt "$" hash.
std::string apr1Crypt(std::string_view password, std::string_view salt);

// True when `password` produces `stored` through the system's crypt (every form
// it knows: yescrypt, bcrypt, sha512-crypt, sha256-crypt, md5-crypt, DES).
// An empty stored hash, a failed crypt or a crypt failure token ("*...") never match.
bool verifyCrypt(std::string_view password, std::string_view stored);

// As verifyCrypt, and also the "$apr1$" form. Plain-text and "{SHA}" entries
// never match.
bool verifyPassword(std::string_view password, std::string_view stored);

// The part of a stored hash that chooses its method, cost and salt (what the
// hash function takes as its setting): checking a password against it costs
// what checking it against the stored hash costs. Empty for a form without
// one (a locked or disabled entry, plain text, "{SHA}"). A part of `stored`.
std::string_view hashSetting(std::string_view stored);

// The method and cost of a setting, without its salt: settings of one kind
// cost the same work. A part of `setting`, or "DES".
std::string_view settingKind(std::string_view setting);

// Chooses among stored hashes a setting of the kind most of them have (the
// first one seen on a tie), for checks that must take as long as a real one.
class DummyPicker {
public:
    void add(std::string_view stored);
    // Empty when no hash with a setting was added.
    std::string_view setting() const { return m_best; }

private:
    struct Kind {
        size_t count = 0;
        std::pmr::string setting;  // the first one seen
    };
    std::pmr::map<std::pmr::string, Kind, std::less<>> m_kinds;
    size_t m_bestCount = 0;
    std::pmr::string m_best;
};

// Spends on `password` the work of checking it against `setting` and forgets
// the outcome: a refusal for a user without a usable entry then takes as long
// as one for a wrong password. An empty setting stands for the system's default method.
void spendDummyCheck(std::string_view password, std::string_view setting);

// verifyCrypt and verifyPassword for a stored entry that may be unusable (a
// locked account, a plain-text entry): the verdict is theirs, but an entry
// without a setting also costs the work of `dummy`.
bool verifyCryptEvenly(std::string_view password, std::string_view stored, std::string_view dummy);
bool verifyPasswordEvenly(std::string_view password, std::string_view stored, std::string_view dummy);

enum class EntryStatus { Found, NotFound, PasswordMissing };

struct Entry {
    EntryStatus status = EntryStatus::NotFound;
    std::pmr::string hash;   // the text after the first ':' when Found
    std::pmr::string dummy;  // DummyPicker's choice among the entries read before the search ended
};

// Searches a password file of "user:hash" lines from the top; the first line
// whose name is exactly `user` decides. Comment ("#" in the first column),
// empty and over-long (more than 1023 characters) lines are skipped. An empty
// `user` matches nothing.
Entry findEntry(std::string_view file, std::string_view user);

}  // namespace pwhash
