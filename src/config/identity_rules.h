// Who an engine runs as: the one decision, from the authentication method and
// the identity settings, of where an engine's user ID and groups come from and
// of what makes the settings unusable. The configuration check (and so -check,
// the installer, the start and a reload) reports its findings and refuses the
// service; the launch plan takes the same decision and holds every login to it.
//
// The superuser's user ID, or group 0, reaches an engine only as the service's
// own identity kept by the administrator's explicit choice:
//   user:   ImpersonateUser = ServiceOwner, or ImpersonateUID = false;
//   groups: ImpersonateGroup = ServiceGroup (or ServiceOwner), User with
//           ImpersonateUser = ServiceOwner, or ImpersonateGID = false.
// Every other source (the login's account, a named account or group) must give
// IDs other than 0: the check refuses a named one that does not, the launch
// plan a login's account that does not.
//
// A login's own account (LogonUser, LogonGroup) can be taken only under a
// method whose logins are checked against a system account
// (`methodNamesSystemAccount`); other methods' login names are not accounts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/accounts.h"
#include "config/findings.h"
#include "config/identity_values.h"
#include "config/proptype.h"

// True when the method's accepted logins come with the system account they
// were checked against.
bool methodNamesSystemAccount(AuthMethodValue::Kind method);

struct IdentityDecision {
    enum class UserFrom {
        Service,       // the service's own user ID is kept
        LoginAccount,  // the account the login was checked against
        NamedAccount,  // NamedUser(name)
        Nothing,       // no user can be had
    };
    enum class GroupsFrom {
        Service,         // the service's own groups are kept
        ServiceAccount,  // the groups of the service's own account (User with ServiceOwner)
        LoginAccount,    // the groups of the login's account
        NamedAccount,    // the groups of NamedUser(name)
        NamedGroups,     // NamedGroup(list)
        Nothing,         // no groups can be had
    };
    AuthMethodValue::Kind method = AuthMethodValue::Kind::OsUser;
    UserFrom user = UserFrom::Nothing;
    GroupsFrom groups = GroupsFrom::Nothing;
    std::string userText;   // "ImpersonateUser" as configured, for messages
    std::string groupText;  // "ImpersonateGroup" as configured
    std::string namedUser;  // NamedAccount
    std::vector<std::string> namedGroups;  // NamedGroups, in order

    // What the check reports (every one an Error), in its order; the settings
    // are usable when there is none.
    Findings findings;
    bool usable() const { return findings.empty(); }

    // Where the superuser's user ID or group 0 may be the engine's.
    bool rootUserChosen() const { return user == UserFrom::Service; }
    bool rootGroupsChosen() const { return groups == GroupsFrom::Service || groups == GroupsFrom::ServiceAccount; }
};

// How the check finds the accounts and groups the settings name; the system's
// databases unless a test says otherwise.
struct IdentityLookups {
    std::function<std::optional<AccountGroups>(const std::string& name)> account = lookUpAccount;
    std::function<std::optional<gid_t>(const std::string& name)> group = lookUpGroup;
};

// The decision for `values` (the configuration's "AuthenticationMethod",
// "ImpersonateUID", "ImpersonateUser", "ImpersonateGID" and "ImpersonateGroup").
// With `lookups`, the named accounts and groups are looked up and those that are
// missing or would give IDs of 0 are findings too; without, only the settings
// themselves are judged. A method of no known form is taken as OS-User, as the
// authentication takes it; its own check reports it.
IdentityDecision decideIdentity(const propType& values, const IdentityLookups* lookups = nullptr);
