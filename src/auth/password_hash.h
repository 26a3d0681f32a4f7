// Checking typed passwords against stored hashes, and finding a user's entry
// in a password file. Pure functions: no logging, no global state.
#pragma once

#include <istream>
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
bool verifyCrypt(std::string_view password, const std::string& stored);

// As verifyCrypt, and also the "$apr1$" form. Plain-text and "{SHA}" entries
// never match.
bool verifyPassword(std::string_view password, const std::string& stored);

enum class EntryStatus { Found, NotFound, PasswordMissing };

struct Entry {
    EntryStatus status = EntryStatus::NotFound;
    std::string hash;  // the text after the first ':' when Found
};

// Searches a password file of "user:hash" lines from the top; the first line
// whose name is exactly `user` decides. Comment ("#" in the first column),
// empty and over-long (more than 1023 characters) lines are skipped. An empty
// `user` matches nothing.
Entry findEntry(std::istream& in, const std::string& user);

}  // namespace pwhash
