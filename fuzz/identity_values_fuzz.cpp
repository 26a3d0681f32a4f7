// The authentication method and the identity values against models made of
// regular expressions, and the identity decision against the rule that the
// service's own identity is an engine's only where a value keeps it. The input
// is five lines: AuthenticationMethod, ImpersonateUser, ImpersonateGroup,
// ImpersonateUID and ImpersonateGID.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/identity_rules.h"
#include "fuzz_util.h"

namespace {

const auto kFlags = std::regex::ECMAScript | std::regex::icase;

// The regular expression of `pattern`, made once.
const std::regex& expression(const std::string& pattern) {
    static std::map<std::string, std::regex> made;
    auto it = made.find(pattern);
    if (it == made.end()) it = made.emplace(pattern, std::regex(pattern, kFlags)).first;
    return it->second;
}

// The argument of KEYWORD or KEYWORD(argument), the whole text matched; nothing otherwise.
std::optional<std::string> modelArgument(const std::string& text, const char* keyword) {
    std::smatch m;
    if (std::regex_match(text, m, expression(std::string("^") + keyword + "$"))) return std::string();
    if (std::regex_match(text, m, expression(std::string("^") + keyword + "\\(([\\s\\S]*)\\)$"))) return m[1].str();
    return std::nullopt;
}

bool modelIs(const std::string& text, const char* words) {
    return std::regex_match(text, expression(std::string("^(") + words + ")$"));
}

std::vector<std::string> modelNames(const std::string& list) {
    std::vector<std::string> names;
    const std::regex& name = expression("[^,;:]+");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it)
        names.push_back(it->str());
    return names;
}

// A switch is off for "false" in any letter case; the text ends at a NUL, as the comparison reads it.
// A yes/no value that says no: "false" in any letter case or one of the short forms, read whole.
bool modelOff(const std::string& text) {
    return modelIs(text, "false") || text == "f" || text == "F" || text == "n" || text == "N" || text == "0";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> field(5);
    size_t at = 0;
    for (size_t i = 0; i < size && at < field.size(); ++i) {
        if (data[i] == '\n') ++at;
        else field[at].push_back(static_cast<char>(data[i]));
    }
    const std::string &methodText = field[0], &userText = field[1], &groupText = field[2];

    using Method = AuthMethodValue::Kind;
    std::optional<Method> modelMethod;
    std::string modelFile;
    if (modelIs(methodText, "os-user")) modelMethod = Method::OsUser;
    if (modelIs(methodText, "kesu-user")) modelMethod = Method::KesuUser;
    if (auto file = modelArgument(methodText, "ht-user")) modelMethod = Method::HtUser, modelFile = *file;
    std::string modelService;
    if (auto service = modelArgument(methodText, "pam"))
        modelMethod = Method::Pam, modelService = service->empty() ? "ukesud" : *service;
    const auto method = parseAuthMethod(methodText);
    if (method.has_value() != modelMethod.has_value() || (method && method->kind != *modelMethod))
        fuzzutil::fail("AuthenticationMethod differs from the model");
    if (method && method->passwordFile != modelFile) fuzzutil::fail("password file differs from the model");
    if (method && method->pamService != modelService) fuzzutil::fail("PAM service differs from the model");

    using UserKind = UserValue::Kind;
    std::optional<UserKind> modelUser;
    std::string modelName;
    if (modelIs(userText, "logonuser")) modelUser = UserKind::LogonUser;
    if (modelIs(userText, "serviceowner")) modelUser = UserKind::ServiceOwner;
    if (auto name = modelArgument(userText, "nameduser")) modelUser = UserKind::NamedUser, modelName = *name;
    const auto user = parseUserValue(userText);
    if (user.has_value() != modelUser.has_value() || (user && (user->kind != *modelUser || user->name != modelName)))
        fuzzutil::fail("ImpersonateUser differs from the model");

    using GroupKind = GroupValue::Kind;
    std::optional<GroupKind> modelGroup;
    std::vector<std::string> modelList;
    if (modelIs(groupText, "logonuser|logongroup")) modelGroup = GroupKind::LogonGroup;
    if (modelIs(groupText, "user")) modelGroup = GroupKind::User;
    if (modelIs(groupText, "serviceowner|servicegroup")) modelGroup = GroupKind::ServiceGroup;
    if (auto list = modelArgument(groupText, "namedgroup")) modelGroup = GroupKind::NamedGroup, modelList = modelNames(*list);
    const auto group = parseGroupValue(groupText);
    if (group.has_value() != modelGroup.has_value() ||
        (group && (group->kind != *modelGroup || group->names != modelList)))
        fuzzutil::fail("ImpersonateGroup differs from the model");

    // The decision: the service's own identity only where a value keeps it, a
    // login's account only from a method that checked one.
    propType values = CKesuDConfig().m_values;
    values["AuthenticationMethod"] = methodText;
    values["ImpersonateUser"] = userText;
    values["ImpersonateGroup"] = groupText;
    values["ImpersonateUID"] = field[3];
    values["ImpersonateGID"] = field[4];
    const IdentityDecision d = decideIdentity(values);
    if (!d.usable()) return 0;
    const bool userKept = modelOff(field[3]) || modelUser == UserKind::ServiceOwner;
    const bool groupsKept = modelOff(field[4]) || modelGroup == GroupKind::ServiceGroup ||
                            (modelGroup == GroupKind::User && modelUser == UserKind::ServiceOwner);
    if (d.rootUserChosen() != userKept) fuzzutil::fail("the service's user ID kept where no value keeps it, or lost");
    if (d.rootGroupsChosen() != groupsKept) fuzzutil::fail("the service's groups kept where no value keeps them, or lost");
    using UserFrom = IdentityDecision::UserFrom;
    using GroupsFrom = IdentityDecision::GroupsFrom;
    const bool checksAccounts = !modelMethod || *modelMethod == Method::OsUser || *modelMethod == Method::Pam;
    if ((d.user == UserFrom::LoginAccount || d.groups == GroupsFrom::LoginAccount) && !checksAccounts)
        fuzzutil::fail("a login's account taken under a method that checks none");
    if (d.user == UserFrom::Nothing || d.groups == GroupsFrom::Nothing) fuzzutil::fail("usable without an identity");
    return 0;
}
