// The groups and user the engine runs as: chosen and looked up (the fixed ones in
// the account book) before the engine's process exists, taken on by that process.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/launch_plan.h"
#include "util/login_path.h"
#include "util/text.h"

namespace {

using UserFrom = IdentityDecision::UserFrom;
using GroupsFrom = IdentityDecision::GroupsFrom;

[[gnu::cold]] IdentityStep refusal(std::string_view line) { return {IdentityStep::Kind::Refuse, 0, {}, std::pmr::string(line)}; }

// A step whose failure line is `line` followed by `name` and ": " (the system's text follows).
LOGIN_PATH IdentityStep step(IdentityStep::Kind kind, id_t id, std::string_view line, std::string_view name = {}) {
    IdentityStep made{kind, id, {}, {}};
    made.line.reserve(line.size() + name.size() + 2);
    made.line.append(line).append(name);
    if (!name.empty()) made.line.append(": ");
    return made;
}

LOGIN_PATH bool holdsRootGroup(const AccountGroups& account) {
    return account.gid == 0 || std::find(account.groups.begin(), account.groups.end(), 0u) != account.groups.end();
}

const char* const kRootGroupRefused = ": group ID 0 is the engines' only with ImpersonateGroup = ServiceGroup";

// The account's primary group and the supplementary groups listed for it, as
// initgroups would set them. An account that is gone (or a name that never was
// one) refuses the start: going on would leave the engine in the service's own
// groups; so does group 0 unless `rootAllowed`.
LOGIN_PATH void planAccountGroups(IdentitySteps& steps, const std::string& userName,
                       const std::optional<AccountGroups>& account, bool rootAllowed) {
    if (!account) {
        steps.push_back(refusal("ERROR: can't impersonate the groups of " + oneLine(userName) + ": no such account"));
        return;
    }
    if (!rootAllowed && holdsRootGroup(*account)) {
        steps.push_back(refusal("ERROR: can't impersonate the groups of " + oneLine(account->name) + kRootGroupRefused));
        return;
    }
    IdentityStep& groups =
        steps.emplace_back(step(IdentityStep::Kind::AccountGroups, 0, "ERROR: initgroups failed for ", account->name));
    groups.groups.assign(account->groups.begin(), account->groups.end());
    steps.push_back(step(IdentityStep::Kind::SetGid, account->gid, "ERROR: setgid failed for ", account->name));
}

LOGIN_PATH void planNamedGroups(IdentitySteps& steps, const LaunchSettings& settings) {
    const IdentityDecision& identity = settings.identity;
    std::pmr::vector<gid_t> groups;
    for (const std::string& name : identity.namedGroups) {
        const std::optional<gid_t> gid = settings.accounts.group(name);
        if (!gid) {
            steps.push_back(refusal("ERROR: can't impersonate group " + identity.groupText));
            return;
        }
        if (*gid == 0) {
            steps.push_back(refusal("ERROR: can't impersonate group " + identity.groupText + kRootGroupRefused));
            return;
        }
        groups.push_back(*gid);
        if (groups.size() == 1)
            steps.push_back(step(IdentityStep::Kind::SetGid, *gid, "ERROR: setgid failed for group ", name));
    }
    // An empty list would leave the service's primary group.
    if (groups.empty()) {
        steps.push_back(refusal("ERROR: can't impersonate group " + identity.groupText));
        return;
    }
    IdentityStep& named = steps.emplace_back(step(IdentityStep::Kind::NamedGroups, 0, "ERROR: can't impersonate requested groups: "));
    named.groups = std::move(groups);
}

LOGIN_PATH void planGroups(IdentitySteps& steps, const LaunchSettings& settings, const AuthVerdict& verdict) {
    const IdentityDecision& identity = settings.identity;
    switch (identity.groups) {
        case GroupsFrom::Service:
            // The engine keeps the service's groups.
            break;
        case GroupsFrom::ServiceAccount:
            // The service's own account may have no name; it keeps its groups then.
            if (!settings.accounts.serviceOwnerName().empty())
                planAccountGroups(steps, settings.accounts.serviceOwnerName(), settings.accounts.serviceOwner(), true);
            break;
        case GroupsFrom::LoginAccount:
            // Only the account a login was checked against: a name nothing checked is no account.
            if (!verdict.account) {
                steps.push_back(refusal("ERROR: can't impersonate the groups of the logon user: the authentication "
                                        "method names no system account"));
                break;
            }
            // Looked up now, with its groups: it is different at every login.
            planAccountGroups(steps, verdict.account->name, lookUpAccount(verdict.account->name), false);
            break;
        case GroupsFrom::NamedAccount:
            planAccountGroups(steps, identity.namedUser, settings.accounts.account(identity.namedUser), false);
            break;
        case GroupsFrom::NamedGroups:
            planNamedGroups(steps, settings);
            break;
        case GroupsFrom::Nothing:
            steps.push_back(refusal("ERROR: can't impersonate group " + identity.groupText));
            break;
    }
}

LOGIN_PATH void planUser(IdentitySteps& steps, const LaunchSettings& settings, const AuthVerdict& verdict) {
    const IdentityDecision& identity = settings.identity;
    uid_t target;
    std::string_view who;
    switch (identity.user) {
        case UserFrom::Service:
            return;
        case UserFrom::LoginAccount:
            // Only a login checked against a system account names one; anything else would leave
            // the engine running as the service's own user.
            if (!verdict.account) {
                steps.push_back(refusal(
                    "ERROR: can't impersonate the logon user: the authentication method names no system account"));
                return;
            }
            target = verdict.account->uid;
            who = verdict.account->name;
            break;
        case UserFrom::NamedAccount: {
            const std::optional<AccountGroups>& account = settings.accounts.account(identity.namedUser);
            if (!account) {
                steps.push_back(refusal("ERROR: can't impersonate " + identity.userText));
                return;
            }
            target = account->uid;
            who = account->name;
            break;
        }
        case UserFrom::Nothing:
        default:
            // A value that names no user would leave the engine running as the service.
            steps.push_back(refusal("ERROR: can't impersonate " + identity.userText));
            return;
    }
    if (target == 0) {
        steps.push_back(refusal("ERROR: can't impersonate " + oneLine(who) +
                                ": user ID 0 is the engines' only with ImpersonateUser = ServiceOwner"));
        return;
    }
    steps.push_back(step(IdentityStep::Kind::SetUid, target, "ERROR: setuid failed"));
}

LOGIN_PATH bool refused(const IdentitySteps& steps) {
    return !steps.empty() && steps.back().kind == IdentityStep::Kind::Refuse;
}

// What the process holds once the switch is done may be checked without allocating.
constexpr int kMostCheckedGroups = 256;

LOGIN_PATH bool anyRoot(const gid_t* groups, int count) {
    for (int i = 0; i < count; ++i)
        if (groups[i] == 0) return true;
    return false;
}

}  // namespace

LOGIN_PATH IdentitySteps planIdentity(const LaunchSettings& settings, const tmnet_login_blk& /*login*/, const AuthVerdict& verdict) {
    IdentitySteps steps;
    steps.reserve(5);
    planGroups(steps, settings, verdict);
    // A refused group ends the start before the user is looked at.
    if (refused(steps)) return steps;
    planUser(steps, settings, verdict);
    if (refused(steps)) return steps;
    // The IDs the process ends up with, whatever the calls above did: 0 only where it was chosen.
    if (!settings.identity.rootGroupsChosen())
        steps.push_back(step(IdentityStep::Kind::GroupsNotRoot, 0, "ERROR: the engine would keep group ID 0"));
    if (!settings.identity.rootUserChosen())
        steps.push_back(step(IdentityStep::Kind::UserNotRoot, 0, "ERROR: the engine would keep user ID 0"));
    return steps;
}

LOGIN_PATH IdentityFailure applyIdentity(const IdentitySteps& steps, size_t first, size_t end) {
    using What = IdentityFailure::What;
    bool listSet = false;  // a planned group list is in place
    for (size_t i = first; i < steps.size() && i < end; ++i) {
        const IdentityStep& step = steps[i];
        const auto failed = [i](What what, int error = 0) { return IdentityFailure{static_cast<int>(i), what, error}; };
        switch (step.kind) {
            case IdentityStep::Kind::AccountGroups:
            case IdentityStep::Kind::SetGid: {
                const int result = step.kind == IdentityStep::Kind::SetGid
                                       ? setgid(static_cast<gid_t>(step.id))
                                       : setgroups(step.groups.size(), step.groups.data());
                // Group calls may fail harmlessly when the service is an ordinary user (it
                // simply keeps its groups); as the superuser a failure would leave the engine
                // with the superuser's groups, so the start is refused.
                if (result != 0 && geteuid() == 0) return failed(What::StepWithError, errno);
                if (result == 0 && step.kind == IdentityStep::Kind::AccountGroups) listSet = true;
                break;
            }
            case IdentityStep::Kind::NamedGroups:
                if (setgroups(step.groups.size(), step.groups.data()) != 0) return failed(What::StepWithError, errno);
                listSet = true;
                break;
            case IdentityStep::Kind::SetUid: {
                const auto target = static_cast<uid_t>(step.id);
                if (setuid(target) != 0) return failed(What::Step);
                if (target != 0) {
                    // The engine must not be able to climb back to the superuser.
                    const bool regained = setuid(0) == 0 || seteuid(0) == 0;
                    if (regained || getuid() != target || geteuid() != target) return failed(What::RootRegained);
                }
                break;
            }
            case IdentityStep::Kind::UserNotRoot: {
                uid_t real, effective, saved;
                if (getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0)
                    return failed(What::Step);
                break;
            }
            case IdentityStep::Kind::GroupsNotRoot: {
                gid_t real, effective, saved;
                if (getresgid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0)
                    return failed(What::Step);
                // A planned list holds no group 0. One kept because the calls were not allowed
                // (an ordinary service keeps its groups), or taken in the connection's process
                // (a PAM login's, which heldGroupsFailure looked at whole), is looked at here as
                // far as the room for it goes.
                if (!listSet) {
                    gid_t held[kMostCheckedGroups];
                    const int count = getgroups(kMostCheckedGroups, held);
                    if ((count < 0 && errno != EINVAL) || anyRoot(held, count)) return failed(What::Step);
                }
                break;
            }
            case IdentityStep::Kind::Refuse:
                return failed(What::Step);
        }
    }
    return {};
}

IdentityFailure applyGroupsHere(LaunchPlan& plan) {
    // The groups' steps only: the user's, and the looks at the IDs held, belong to the engine's process.
    const auto groupStep = [](IdentityStep::Kind kind) {
        return kind != IdentityStep::Kind::SetUid && kind != IdentityStep::Kind::GroupsNotRoot &&
               kind != IdentityStep::Kind::UserNotRoot;
    };
    size_t groups = 0;
    while (groups < plan.identity.size() && groupStep(plan.identity[groups].kind)) ++groups;
    const IdentityFailure failure = applyIdentity(plan.identity, 0, groups);
    if (!failure.failed()) plan.identityTaken = groups;
    return failure;
}

IdentityFailure heldGroupsFailure(const LaunchPlan& plan) {
    for (size_t i = 0; i < plan.identity.size(); ++i) {
        if (plan.identity[i].kind != IdentityStep::Kind::GroupsNotRoot) continue;
        const IdentityFailure failed{static_cast<int>(i), IdentityFailure::What::Step, 0};
        gid_t real, effective, saved;
        if (getresgid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0) return failed;
        const int count = getgroups(0, nullptr);
        if (count < 0) return failed;
        std::vector<gid_t> held(static_cast<size_t>(count));
        const int got = getgroups(count, held.data());
        if (got < 0 || anyRoot(held.data(), got)) return failed;
    }
    return {};
}

std::string identityFailureLine(const IdentitySteps& steps, const IdentityFailure& failure) {
    if (failure.what == IdentityFailure::What::RootRegained)
        return "ERROR: superuser identity still reachable after setuid";
    std::string line(steps.at(static_cast<size_t>(failure.step)).line);
    if (failure.what == IdentityFailure::What::StepWithError) line += strerror(failure.error);
    return line;
}
