// The values that say who authenticates a login and who its engine runs as,
// each read whole: a keyword in any letter case, alone or written
// Keyword(argument) with nothing after the ")". A value that merely begins
// with a keyword ("NamedUserX(kesu)", "HT-Users(f)") is of no known form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// "AuthenticationMethod".
struct AuthMethodValue {
    enum class Kind { OsUser, HtUser, KesuUser, Pam };
    Kind kind = Kind::OsUser;
    std::string passwordFile;  // HT-User(file); empty for a bare HT-User
    std::string pamService;    // PAM(service); kDefaultPamService for PAM and PAM()
};
// "OS-User", "Kesu-User", "HT-User", "HT-User(file)", "PAM" or "PAM(service)".
std::optional<AuthMethodValue> parseAuthMethod(std::string_view text);
// "OS-User", "HT-User", "Kesu-User" or "PAM".
const char* authMethodName(AuthMethodValue::Kind kind);

// "ImpersonateUser".
struct UserValue {
    enum class Kind { LogonUser, ServiceOwner, NamedUser };
    Kind kind = Kind::LogonUser;
    std::string name;  // NamedUser(name); empty for a bare NamedUser or NamedUser()
};
// "LogonUser", "ServiceOwner", "NamedUser" or "NamedUser(name)".
std::optional<UserValue> parseUserValue(std::string_view text);

// "ImpersonateGroup".
struct GroupValue {
    enum class Kind { LogonGroup, User, ServiceGroup, NamedGroup };
    Kind kind = Kind::User;
    std::vector<std::string> names;  // NamedGroup(a,b;c:d), in order, without empty names
};
// "LogonUser" or "LogonGroup", "User", "ServiceOwner" or "ServiceGroup",
// "NamedGroup" or "NamedGroup(list)".
std::optional<GroupValue> parseGroupValue(std::string_view text);

// The argument of `text` written `keyword` or `keyword(argument)`, the keyword
// in any letter case: empty for the keyword alone, nothing for any other text.
std::optional<std::string> keywordArgument(std::string_view text, std::string_view keyword);
