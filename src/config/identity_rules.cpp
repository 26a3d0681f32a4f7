// The identity decision and its findings.
#include "config/identity_rules.h"

#include <algorithm>

#include "config/typed_values.h"
#include "util/text.h"

namespace {

using UserFrom = IdentityDecision::UserFrom;
using GroupsFrom = IdentityDecision::GroupsFrom;
using Method = AuthMethodValue::Kind;

// Looks at the primary group and at the list, so the answer doesn't depend on whether the list
// repeats the primary group.
bool holdsRootGroup(const AccountGroups& account) {
    return account.gid == 0 || std::find(account.groups.begin(), account.groups.end(), 0u) != account.groups.end();
}

// Writes its findings straight into the decision it refers to, which must outlive it. The methods
// read the method, the texts and the group names from that decision when called, so decideIdentity
// fills those in first. Without lookups only the values themselves are judged, not whether
// accounts and groups exist.
class Judge {
public:
    Judge(IdentityDecision& decision, const IdentityLookups* lookups) : m_decision(decision), m_lookups(lookups) {}

    // The first line of a finding about `key`, then the lines that continue it.
    void begin(const char* key, const std::string& line) {
        // note() adds no prefix, and the texts passed here already start with "Error - "; severity
        // and key are then set by hand.
        Finding finding = Finding::note(line);
        finding.severity = Finding::Severity::Error;
        finding.key = key;
        m_decision.findings.push_back(std::move(finding));
    }
    // Extends the finding added last, so a begin must come before it: back() on an empty list is
    // undefined.
    void say(std::string line) { m_decision.findings.back().lines.push_back(std::move(line)); }

    // LogonUser for the user under a method whose login names no system account.
    void logonUserUnchecked() {
        if (m_decision.method == Method::HtUser) {
            begin("ImpersonateUser", "Error - you can't use HT-User and impersonate users");
            say("  If you use HT-User authentication, you don't have to");
            say("  create a separate OS account for each Kesu user. ");
            say("  Because of that, HT-User authenticated engines will");
            say("  all run with the effective user ID of the service owner");
            say("");
            say("  If you're using HT-User authentication, you probably want");
            say("  ImpersonateUser=NamedUser(kesu)");
            return;
        }
        begin("ImpersonateUser", std::string("Error - you can't use the ") + authMethodName(m_decision.method) +
            " authentication method and impersonate users");
        say("        the service checks no system account for such a login, so LogonUser names nobody:");
        say("        name the account the engines run as, ImpersonateUser=NamedUser(kesu), or choose");
        say("        ImpersonateUser=ServiceOwner to run them with the service's own user ID");
    }

    // The logon user's groups under such a method.
    void logonGroupsUnchecked() {
        if (m_decision.method == Method::HtUser) {
            begin("ImpersonateGroup", "Error - you can't use HT-User and take the logon user's groups");
            say("        the names in a password file are not system accounts, so they choose no groups:");
        } else {
            begin("ImpersonateGroup", std::string("Error - you can't use the ") + authMethodName(m_decision.method) +
                " authentication method and take the logon user's groups");
            say("        the service checks no system account for such a login, so its name chooses no groups:");
        }
        say("        choose ImpersonateGroup=User (the groups of the ImpersonateUser account),");
        say("        NamedGroup(group,...), or ServiceGroup to keep the service's own groups");
    }

    // The account NamedUser names, for the user switch (`forUser`) and/or the User groups (`forGroups`).
    void namedAccount(const std::string& name, bool forUser, bool forGroups) {
        const std::string prefix = "Error - ImpersonateUser (" + m_decision.userText + ")";
        // An empty name is an error even without lookups, as it needs no account database to be
        // seen.
        if (name.empty()) {
            begin("ImpersonateUser", prefix + " names no user");
            return;
        }
        if (m_lookups == nullptr) return;
        // Existence is settled first, because the checks below read the account's IDs.
        const std::optional<AccountGroups> account = m_lookups->account(name);
        if (!account) {
            begin("ImpersonateUser", prefix + " names user '" + name + "', who has no account on this computer");
            return;
        }
        if (forUser && account->uid == 0) {
            begin("ImpersonateUser", prefix + " names user '" + name + "', whose user ID is 0");
            say("        engines run as the superuser only with ImpersonateUser=ServiceOwner");
        }
        // Independent of the user ID check: an account with user ID 0 and group ID 0 that serves
        // both purposes gives two findings, one under each property.
        if (forGroups && holdsRootGroup(*account)) {
            begin("ImpersonateGroup", "Error - ImpersonateGroup (" + m_decision.groupText + ") gives the engines the groups of user '" + name +
                "', among them group ID 0");
            say("        engines get the superuser's group only with ImpersonateGroup=ServiceGroup");
        }
    }

    void namedGroups() {
        const std::string prefix = "Error - ImpersonateGroup (" + m_decision.groupText + ")";
        if (m_decision.namedGroups.empty()) {
            begin("ImpersonateGroup", prefix + " names no group");
            return;
        }
        if (m_lookups == nullptr) return;
        // The loop goes on after a bad name, so each missing group and each one with ID 0 gets its
        // own finding.
        for (const std::string& name : m_decision.namedGroups) {
            const std::optional<gid_t> gid = m_lookups->group(name);
            if (!gid) {
                begin("ImpersonateGroup", prefix + " names group '" + name + "', which does not exist on this computer");
            } else if (*gid == 0) {
                begin("ImpersonateGroup", prefix + " names group '" + name + "', whose group ID is 0");
                say("        engines get the superuser's group only with ImpersonateGroup=ServiceGroup");
            }
        }
    }

private:
    IdentityDecision& m_decision;
    // Not owned, and may be null.
    const IdentityLookups* m_lookups;
};

}  // namespace

// PAM's logins come with the account the name service has for the name PAM accepted.
bool methodNamesSystemAccount(AuthMethodValue::Kind method) { return method == Method::OsUser || method == Method::Pam; }

// Settles where the user ID comes from, then where the groups come from, and collects findings on
// the way. A source is filled in even when a finding speaks against it: LogonUser under HT-User
// still gives LoginAccount, so the sources alone don't show that the configuration is acceptable.
IdentityDecision decideIdentity(const propType& values, const IdentityLookups* lookups) {
    IdentityDecision decision;
    // A method that can't be parsed leaves the decision's default in place and adds no finding
    // here.
    if (const auto method = parseAuthMethod(valueOf(values, "AuthenticationMethod"))) decision.method = method->kind;
    const bool switchUser = booleanValue("ImpersonateUID", valueOf(values, "ImpersonateUID"));
    const bool switchGroups = booleanValue("ImpersonateGID", valueOf(values, "ImpersonateGID"));
    decision.userText = valueOf(values, "ImpersonateUser");
    decision.groupText = valueOf(values, "ImpersonateGroup");
    const std::optional<UserValue> user = parseUserValue(decision.userText);
    const std::optional<GroupValue> group = parseGroupValue(decision.groupText);
    const bool accountLogins = methodNamesSystemAccount(decision.method);
    // Kept whatever the two switches say, because the User groups may need the name while the user
    // switch is off.
    if (user && user->kind == UserValue::Kind::NamedUser) decision.namedUser = user->name;
    Judge judge(decision, lookups);

    // The user ID.
    bool logonReported = false;
    // With the switch off the engines keep the service's user ID, whatever ImpersonateUser says.
    if (!switchUser) {
        decision.user = UserFrom::Service;
    } else if (!user) {
        decision.user = UserFrom::Nothing;
    } else if (user->kind == UserValue::Kind::LogonUser) {
        decision.user = UserFrom::LoginAccount;
        if (!accountLogins) {
            judge.logonUserUnchecked();
            logonReported = true;
        }
    } else if (user->kind == UserValue::Kind::ServiceOwner) {
        decision.user = UserFrom::Service;
    } else {
        decision.user = UserFrom::NamedAccount;
    }

    // The user value also decides the groups of the User group method.
    const bool userGroups = switchGroups && group && group->kind == GroupValue::Kind::User;
    // The user value is judged only if something depends on it. With ImpersonateUID off and
    // ImpersonateGroup=User it must still be valid; with both switches off even an unreadable
    // value gives no finding.
    if (switchUser || userGroups) {
        if (!user)
            judge.begin("ImpersonateUser", "Error - ImpersonateUser (" + decision.userText + ") is not LogonUser, ServiceOwner or NamedUser(user)");
        else if (user->kind == UserValue::Kind::NamedUser)
            judge.namedAccount(user->name, switchUser, userGroups);
    }

    // The groups.
    if (!switchGroups) {
        // The group value is not judged at all when the group switch is off.
        decision.groups = GroupsFrom::Service;
        return decision;
    }
    if (!group) {
        // An unreadable value ends the decision with no source for the groups, which fixedIdentity
        // treats as groups unknown.
        decision.groups = GroupsFrom::Nothing;
        judge.begin("ImpersonateGroup", "Error - ImpersonateGroup (" + decision.groupText +
                  ") is not User, LogonUser, LogonGroup, ServiceOwner, ServiceGroup or NamedGroup(group,...)");
        return decision;
    }
    switch (group->kind) {
        case GroupValue::Kind::LogonGroup:
            decision.groups = GroupsFrom::LoginAccount;
            // Reported even if LogonUser was refused above, since this is a property of its own to
            // correct: LogonUser with LogonGroup under HT-User gives two findings.
            if (!accountLogins) judge.logonGroupsUnchecked();
            break;
        case GroupValue::Kind::User:
            // No finding is needed here: userGroups holds in this case, so the unreadable user
            // value was reported above.
            if (!user) {
                decision.groups = GroupsFrom::Nothing;
            } else if (user->kind == UserValue::Kind::LogonUser) {
                decision.groups = GroupsFrom::LoginAccount;
                // With the user switch on, LogonUser was already refused for the same reason, and
                // the flag keeps it from being reported twice. With the switch off, this is the
                // only report.
                if (!accountLogins && !logonReported) judge.logonGroupsUnchecked();
            } else if (user->kind == UserValue::Kind::ServiceOwner) {
                // Differs from ServiceGroup below: these are the groups of the service's account,
                // not those the running process holds.
                decision.groups = GroupsFrom::ServiceAccount;
            } else {
                decision.groups = GroupsFrom::NamedAccount;
            }
            break;
        case GroupValue::Kind::ServiceGroup:
            decision.groups = GroupsFrom::Service;
            break;
        case GroupValue::Kind::NamedGroup:
            decision.groups = GroupsFrom::NamedGroups;
            // Must be set before judge.namedGroups(), which reads the names from the decision and
            // would otherwise report that none are given.
            decision.namedGroups = group->names;
            judge.namedGroups();
            break;
    }
    return decision;
}
