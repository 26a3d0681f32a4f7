// Who an engine runs as: the identity values read whole, and the decision over
// every authentication method and identity setting, held to the rule that the
// superuser's user or group is an engine's only by the administrator's choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/identity_rules.h"

namespace {

using Method = AuthMethodValue::Kind;
using UserFrom = IdentityDecision::UserFrom;
using GroupsFrom = IdentityDecision::GroupsFrom;

TEST(IdentityValues, ReadWhole) {
    const struct {
        const char* text;
        std::optional<std::string> argument;  // of the keyword "NamedUser"
    } keywordCases[] = {
        {"NamedUser", ""},
        {"nameduser()", ""},
        {"NAMEDUSER(kesu)", "kesu"},
        {"NamedUser(a(b)c)", "a(b)c"},
        {"NamedUser( kesu )", " kesu "},
        {"NamedUserX(kesu)", std::nullopt},
        {"NamedUserX", std::nullopt},
        {"NamedUser(kesu", std::nullopt},
        {"NamedUser(kesu)x", std::nullopt},
        {"NamedUser (kesu)", std::nullopt},
        {"NamedUse", std::nullopt},
        {"NamedUser(", std::nullopt},
        {"NamedUser)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : keywordCases) EXPECT_EQ(keywordArgument(c.text, "NamedUser"), c.argument) << c.text;

    EXPECT_EQ(parseUserValue("NamedUserX(kesu)"), std::nullopt);
    EXPECT_EQ(parseUserValue("LogonUserX"), std::nullopt);
    EXPECT_EQ(parseUserValue("ServiceOwners"), std::nullopt);
    const auto named = parseUserValue("nameduser(kesu)");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->kind, UserValue::Kind::NamedUser);
    EXPECT_EQ(named->name, "kesu");

    EXPECT_EQ(parseGroupValue("NamedGroupX(staff)"), std::nullopt);
    EXPECT_EQ(parseGroupValue("Users"), std::nullopt);
    EXPECT_EQ(parseGroupValue("LogonGroups"), std::nullopt);
    const auto groups = parseGroupValue("namedgroup(,a;;b:c,)");
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(parseGroupValue("serviceowner")->kind, GroupValue::Kind::ServiceGroup);
    EXPECT_EQ(parseGroupValue("LOGONUSER")->kind, GroupValue::Kind::LogonGroup);

    EXPECT_EQ(parseAuthMethod("HT-Users(f)"), std::nullopt);
    EXPECT_EQ(parseAuthMethod("HT-User(f"), std::nullopt);
    EXPECT_EQ(parseAuthMethod("OS-Users"), std::nullopt);
    EXPECT_EQ(parseAuthMethod("Kesu-UserX"), std::nullopt);
    const auto ht = parseAuthMethod("ht-user(/etc/users.pw)");
    ASSERT_TRUE(ht);
    EXPECT_EQ(ht->kind, Method::HtUser);
    EXPECT_EQ(ht->passwordFile, "/etc/users.pw");
    EXPECT_EQ(parseAuthMethod("HT-User")->passwordFile, "");
    EXPECT_EQ(parseAuthMethod("kesu-user")->kind, Method::KesuUser);
    for (const auto& [text, service] : {std::pair<const char*, const char*>{"PAM", "ukesud"}, {"pam()", "ukesud"},
                                        {"Pam(ukesud-site)", "ukesud-site"}}) {
        const auto pam = parseAuthMethod(text);
        ASSERT_TRUE(pam) << text;
        EXPECT_EQ(pam->kind, Method::Pam);
        EXPECT_EQ(pam->pamService, service);
    }
    EXPECT_EQ(parseAuthMethod("PAMX"), std::nullopt);
    EXPECT_EQ(parseAuthMethod("PAM(site"), std::nullopt);
}

// Accounts and groups of a made-up host: "kesu" is an ordinary account, "root"
// has user and group 0, "rooted" is ordinary but its primary group is 0,
// "wheeled" has group 0 among its supplementary groups.
IdentityLookups fakeHost() {
    IdentityLookups lookups;
    lookups.account = [](const std::string& name) -> std::optional<AccountGroups> {
        if (name == "kesu") return AccountGroups{"kesu", 2000, 2000, {2000, 3000}};
        if (name == "root") return AccountGroups{"root", 0, 0, {0}};
        if (name == "rooted") return AccountGroups{"rooted", 2001, 0, {0}};
        if (name == "wheeled") return AccountGroups{"wheeled", 2002, 2002, {2002, 0}};
        return std::nullopt;
    };
    lookups.group = [](const std::string& name) -> std::optional<gid_t> {
        if (name == "staff") return 3000;
        if (name == "root") return 0;
        return std::nullopt;
    };
    return lookups;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Combination {
    std::string method, user, group, uidSwitch, gidSwitch;

    std::string text() const {
        return method + " / " + user + " / " + group + " / UID " + uidSwitch + " / GID " + gidSwitch;
    }
    propType values() const {
        propType values = CKesuDConfig().m_values;
        values["AuthenticationMethod"] = method;
        values["ImpersonateUser"] = user;
        values["ImpersonateGroup"] = group;
        values["ImpersonateUID"] = uidSwitch;
        values["ImpersonateGID"] = gidSwitch;
        return values;
    }
    // A switch written off in any of the forms of a yes/no value ("no" is none of them: the default, on).
    static bool off(const std::string& text) {
        const std::string l = lower(text);
        return l == "false" || l == "f" || l == "n" || l == "0";
    }
    // The administrator kept the service's own user, or its groups, in so many words.
    bool userKept() const { return off(uidSwitch) || lower(user) == "serviceowner"; }
    bool groupsKept() const {
        const std::string g = lower(group);
        return off(gidSwitch) || g == "servicegroup" || g == "serviceowner" ||
               (g == "user" && lower(user) == "serviceowner");
    }
};

// Every method with every identity value, the switches on and off.
std::vector<Combination> everyCombination() {
    const std::vector<std::string> methods = {"OS-User", "HT-User(users.pw)", "Kesu-User", "PAM(ukesud)"};
    const std::vector<std::string> users = {"LogonUser",        "ServiceOwner",      "NamedUser(kesu)",
                                            "NamedUser(root)",  "NamedUser(rooted)", "NamedUser(wheeled)",
                                            "NamedUserX(kesu)", "NamedUser(kesu",    "NamedUser(nosuch)",
                                            "NamedUser()",      "kesu"};
    const std::vector<std::string> groups = {"LogonGroup",        "LogonUser",           "User",
                                             "ServiceGroup",      "ServiceOwner",        "NamedGroup(staff)",
                                             "NamedGroup(staff,root)", "NamedGroupX(staff)", "NamedGroup()",
                                             "staff"};
    std::vector<Combination> all;
    for (const auto& m : methods)
        for (const auto& u : users)
            for (const auto& g : groups)
                for (const char* us : {"true", "false", "0", "no"})
                    for (const char* gs : {"TRUE", "False", "n", "off"}) all.push_back({m, u, g, us, gs});
    return all;
}

// Whatever the combination, a usable decision never gives an engine the service's
// (root's) identity, or an identity of 0, that the administrator did not keep, and
// takes a login's account only from a method that checked one.
TEST(IdentityDecision, NoCombinationFallsToTheServiceOrToZero) {
    const IdentityLookups host = fakeHost();
    size_t usable = 0;
    for (const Combination& c : everyCombination()) {
        SCOPED_TRACE(c.text());
        const IdentityDecision d = decideIdentity(c.values(), &host);
        if (!d.usable()) {
            EXPECT_EQ(d.findings.front().severity, Finding::Severity::Error);
            EXPECT_EQ(d.findings.front().lines.front().rfind("Error - ", 0), 0u) << d.findings.front().lines.front();
            continue;
        }
        ++usable;
        EXPECT_EQ(d.user == UserFrom::Service, c.userKept());
        EXPECT_EQ(d.rootUserChosen(), c.userKept());
        EXPECT_EQ(d.rootGroupsChosen(), c.groupsKept());
        EXPECT_NE(d.user, UserFrom::Nothing);
        EXPECT_NE(d.groups, GroupsFrom::Nothing);
        if (d.user == UserFrom::LoginAccount || d.groups == GroupsFrom::LoginAccount) {
            EXPECT_TRUE(c.method == "OS-User" || c.method == "PAM(ukesud)");
        }
        if (d.user == UserFrom::NamedAccount || d.groups == GroupsFrom::NamedAccount) {
            const auto account = host.account(d.namedUser);
            ASSERT_TRUE(account);
            if (d.user == UserFrom::NamedAccount) {
                EXPECT_NE(account->uid, 0u);
            }
            if (d.groups == GroupsFrom::NamedAccount) {
                EXPECT_NE(account->gid, 0u);
                EXPECT_EQ(std::count(account->groups.begin(), account->groups.end(), 0u), 0);
            }
        }
        if (d.groups == GroupsFrom::NamedGroups) {
            for (const std::string& name : d.namedGroups) EXPECT_NE(host.group(name), std::optional<gid_t>(0));
        }
        // A value of no whole form, or naming nothing, never passes where it is used.
        const bool userUsed = !Combination::off(c.uidSwitch) || (!Combination::off(c.gidSwitch) && lower(c.group) == "user");
        if (userUsed) {
            for (const char* bad : {"NamedUserX(kesu)", "NamedUser(kesu", "NamedUser(nosuch)", "NamedUser()", "kesu"})
                EXPECT_NE(c.user, bad);
        }
        if (!Combination::off(c.gidSwitch)) {
            for (const char* bad : {"NamedGroupX(staff)", "NamedGroup()", "staff"}) EXPECT_NE(c.group, bad);
        }
    }
    // Some of each kind pass, or the table proves nothing.
    EXPECT_GT(usable, 100u);
}

// The combinations that gave engines 0 or the service's identity before, each refused by a finding.
TEST(IdentityDecision, KnownWaysToZeroAreRefused) {
    const IdentityLookups host = fakeHost();
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        std::string finding;  // the first line of the first finding
    } cases[] = {
        {"Kesu-User, NamedUser, LogonGroup: the service's groups",
         {{"AuthenticationMethod", "Kesu-User"}, {"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "LogonGroup"}},
         "Error - you can't use the Kesu-User authentication method and take the logon user's groups"},
        {"Kesu-User, NamedUser, LogonUser groups",
         {{"AuthenticationMethod", "Kesu-User"}, {"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "LogonUser"}},
         "Error - you can't use the Kesu-User authentication method and take the logon user's groups"},
        {"HT-User, LogonGroup: a password-file name taken for a system account",
         {{"AuthenticationMethod", "HT-User(users.pw)"}, {"ImpersonateUser", "NamedUser(kesu)"},
          {"ImpersonateGroup", "LogonGroup"}},
         "Error - you can't use HT-User and take the logon user's groups"},
        {"Kesu-User with the default ImpersonateUser", {{"AuthenticationMethod", "Kesu-User"}},
         "Error - you can't use the Kesu-User authentication method and impersonate users"},
        {"NamedUserX taken for NamedUser", {{"ImpersonateUser", "NamedUserX(kesu)"}},
         "Error - ImpersonateUser (NamedUserX(kesu)) is not LogonUser, ServiceOwner or NamedUser(user)"},
        {"NamedUser of user ID 0", {{"ImpersonateUser", "NamedUser(root)"}, {"ImpersonateGroup", "ServiceGroup"}},
         "Error - ImpersonateUser (NamedUser(root)) names user 'root', whose user ID is 0"},
        {"User groups of an account whose primary group is 0", {{"ImpersonateUser", "NamedUser(rooted)"}},
         "Error - ImpersonateGroup (User) gives the engines the groups of user 'rooted', among them group ID 0"},
        {"User groups of an account in group 0", {{"ImpersonateUser", "NamedUser(wheeled)"}},
         "Error - ImpersonateGroup (User) gives the engines the groups of user 'wheeled', among them group ID 0"},
        {"NamedGroup of group 0", {{"ImpersonateUser", "NamedUser(kesu)"}, {"ImpersonateGroup", "NamedGroup(staff;root)"}},
         "Error - ImpersonateGroup (NamedGroup(staff;root)) names group 'root', whose group ID is 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        propType values = CKesuDConfig().m_values;
        for (const auto& [key, value] : c.settings) values[key] = value;
        const IdentityDecision d = decideIdentity(values, &host);
        ASSERT_FALSE(d.usable());
        EXPECT_EQ(d.findings.front().lines.front(), c.finding);
    }
}

// Without lookups (at a login) the decision still judges the settings themselves.
TEST(IdentityDecision, SourcesWithoutLookups) {
    propType values = CKesuDConfig().m_values;
    values["ImpersonateUser"] = "ServiceOwner";
    IdentityDecision d = decideIdentity(values);
    EXPECT_TRUE(d.usable());
    EXPECT_EQ(d.user, UserFrom::Service);
    EXPECT_EQ(d.groups, GroupsFrom::ServiceAccount);

    values["ImpersonateUser"] = "NamedUser(anyone)";
    values["ImpersonateGroup"] = "NamedGroup(a,b)";
    d = decideIdentity(values);
    EXPECT_TRUE(d.usable());
    EXPECT_EQ(d.user, UserFrom::NamedAccount);
    EXPECT_EQ(d.namedUser, "anyone");
    EXPECT_EQ(d.groups, GroupsFrom::NamedGroups);
    EXPECT_EQ(d.namedGroups, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(d.rootUserChosen());
    EXPECT_FALSE(d.rootGroupsChosen());
}

}  // namespace
