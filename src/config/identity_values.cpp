// Reading the authentication method and the identity values whole.
#include "config/identity_values.h"

#include "config/helpers.h"
#include "util/login_path.h"
#include "util/text.h"

std::optional<std::string> keywordArgument(std::string_view text, std::string_view keyword) {
    if (icmp(text, keyword)) return std::string();
    if (text.size() < keyword.size() + 2 || !icmp(text.substr(0, keyword.size()), keyword)) return std::nullopt;
    if (text[keyword.size()] != '(' || text.back() != ')') return std::nullopt;
    return std::string(text.substr(keyword.size() + 1, text.size() - keyword.size() - 2));
}

std::optional<AuthMethodValue> parseAuthMethod(std::string_view text) {
    using Kind = AuthMethodValue::Kind;
    if (icmp(text, "OS-User")) return AuthMethodValue{Kind::OsUser, {}, {}};
    if (icmp(text, "Kesu-User")) return AuthMethodValue{Kind::KesuUser, {}, {}};
    if (auto file = keywordArgument(text, "HT-User")) return AuthMethodValue{Kind::HtUser, std::move(*file), {}};
    if (auto service = keywordArgument(text, "PAM"))
        return AuthMethodValue{Kind::Pam, {}, service->empty() ? std::string(kDefaultPamService) : std::move(*service)};
    return std::nullopt;
}

LOGIN_PATH const char* authMethodName(AuthMethodValue::Kind kind) {
    switch (kind) {
        case AuthMethodValue::Kind::HtUser: return "HT-User";
        case AuthMethodValue::Kind::KesuUser: return "Kesu-User";
        case AuthMethodValue::Kind::Pam: return "PAM";
        case AuthMethodValue::Kind::OsUser: break;
    }
    return "OS-User";
}

std::optional<UserValue> parseUserValue(std::string_view text) {
    using Kind = UserValue::Kind;
    if (icmp(text, "LogonUser")) return UserValue{Kind::LogonUser, {}};
    if (icmp(text, "ServiceOwner")) return UserValue{Kind::ServiceOwner, {}};
    if (auto name = keywordArgument(text, "NamedUser")) return UserValue{Kind::NamedUser, std::move(*name)};
    return std::nullopt;
}

std::optional<GroupValue> parseGroupValue(std::string_view text) {
    using Kind = GroupValue::Kind;
    if (icmp(text, "LogonUser") || icmp(text, "LogonGroup")) return GroupValue{Kind::LogonGroup, {}};
    if (icmp(text, "User")) return GroupValue{Kind::User, {}};
    if (icmp(text, "ServiceOwner") || icmp(text, "ServiceGroup")) return GroupValue{Kind::ServiceGroup, {}};
    if (auto list = keywordArgument(text, "NamedGroup")) return GroupValue{Kind::NamedGroup, splitGroupNames(*list)};
    return std::nullopt;
}
