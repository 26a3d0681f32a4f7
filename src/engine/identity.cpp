// The groups and user the engine runs as: chosen and looked up (the fixed ones in
// the account book) before the engine's process exists, taken on by that process.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/launch_plan.h"
#include "util/text.h"

namespace {

using GroupRule = LaunchSettings::GroupRule;
using UserRule = LaunchSettings::UserRule;

IdentityStep refusal(std::string line) { return {IdentityStep::Kind::Refuse, 0, {}, std::move(line)}; }

// The account's primary group and the supplementary groups listed for it, as
// initgroups would set them. An account that is gone (or a name that never was
// one) refuses the start: going on would leave the engine in the service's own groups.
void planAccountGroups(std::vector<IdentityStep>& steps, const std::string& userName,
                       const std::optional<AccountGroups>& account) {
    if (!account) {
        steps.push_back(refusal("ERROR: can't impersonate the groups of " + oneLine(userName) + ": no such account"));
        return;
    }
    steps.push_back({IdentityStep::Kind::AccountGroups, 0, account->groups,
                     "ERROR: initgroups failed for " + account->name + ": "});
    steps.push_back({IdentityStep::Kind::SetGid, account->gid, {}, "ERROR: setgid failed for " + account->name + ": "});
}

// The login's own account's name: the one authentication verified (PAM may spell
// it its own way), else the name the client gave.
std::string logonName(const tmnet_login_blk& login, const AuthVerdict& verdict) {
    return verdict.account ? verdict.account->name : loginText(login.login_user);
}

// The groups of the user the engine is meant to run as by "ImpersonateUser".
void planDesiredUserGroups(std::vector<IdentityStep>& steps, const LaunchSettings& settings,
                           const tmnet_login_blk& login, const AuthVerdict& verdict) {
    switch (settings.userRule) {
        case UserRule::Logon: {
            // The login's own account: looked up now, it is different at every login.
            const std::string name = logonName(login, verdict);
            planAccountGroups(steps, name, lookUpAccount(name));
            break;
        }
        case UserRule::ServiceOwner:
            // The service's own account may have no name; it keeps its groups then.
            if (!settings.accounts.serviceOwnerName().empty())
                planAccountGroups(steps, settings.accounts.serviceOwnerName(), settings.accounts.serviceOwner());
            break;
        case UserRule::Named:
            planAccountGroups(steps, settings.namedUser, settings.accounts.account(settings.namedUser));
            break;
        case UserRule::Unknown:
            planAccountGroups(steps, {}, std::nullopt);
            break;
    }
}

void planGroups(std::vector<IdentityStep>& steps, const LaunchSettings& settings, const tmnet_login_blk& login,
                const AuthVerdict& verdict) {
    if (!settings.switchGroups) return;
    switch (settings.groupRule) {
        case GroupRule::Logon: {
            const std::string name = logonName(login, verdict);
            planAccountGroups(steps, name, lookUpAccount(name));
            break;
        }
        case GroupRule::User:
            planDesiredUserGroups(steps, settings, login, verdict);
            break;
        case GroupRule::Service:
            // The engine keeps the service's groups.
            break;
        case GroupRule::Named: {
            std::vector<gid_t> groups;
            for (const std::string& name : settings.namedGroups) {
                const std::optional<gid_t> gid = settings.accounts.group(name);
                if (!gid) {
                    steps.push_back(refusal("ERROR: can't impersonate group " + settings.groupValue));
                    return;
                }
                groups.push_back(*gid);
                if (groups.size() == 1)
                    steps.push_back({IdentityStep::Kind::SetGid, *gid, {}, "ERROR: setgid failed for group " + name + ": "});
            }
            // An empty list would leave the service's primary group.
            if (groups.empty()) {
                steps.push_back(refusal("ERROR: can't impersonate group " + settings.groupValue));
                return;
            }
            steps.push_back(
                {IdentityStep::Kind::NamedGroups, 0, std::move(groups), "ERROR: can't impersonate requested groups: "});
            break;
        }
        case GroupRule::Unknown:
            steps.push_back(refusal("ERROR: can't impersonate group " + settings.groupValue));
            break;
    }
}

void planUser(std::vector<IdentityStep>& steps, const LaunchSettings& settings, const AuthVerdict& verdict) {
    if (!settings.switchUser) return;
    uid_t target;
    switch (settings.userRule) {
        case UserRule::Logon:
            // Only a login checked against a system account names one; anything else would leave
            // the engine running as the service's own user.
            if (!verdict.account) {
                steps.push_back(refusal(
                    "ERROR: can't impersonate the logon user: the authentication method names no system account"));
                return;
            }
            target = verdict.account->uid;
            break;
        case UserRule::Named: {
            const std::optional<AccountGroups>& account = settings.accounts.account(settings.namedUser);
            if (!account) {
                steps.push_back(refusal("ERROR: can't impersonate " + settings.userValue));
                return;
            }
            target = account->uid;
            break;
        }
        case UserRule::ServiceOwner:
            return;
        case UserRule::Unknown:
        default:
            // A value that names no user would leave the engine running as the service.
            steps.push_back(refusal("ERROR: can't impersonate " + settings.userValue));
            return;
    }
    steps.push_back({IdentityStep::Kind::SetUid, target, {}, "ERROR: setuid failed"});
}

}  // namespace

std::vector<IdentityStep> planIdentity(const LaunchSettings& settings, const tmnet_login_blk& login,
                                       const AuthVerdict& verdict) {
    std::vector<IdentityStep> steps;
    planGroups(steps, settings, login, verdict);
    // A refused group ends the start before the user is looked at.
    if (!steps.empty() && steps.back().kind == IdentityStep::Kind::Refuse) return steps;
    planUser(steps, settings, verdict);
    return steps;
}

IdentityFailure applyIdentity(const std::vector<IdentityStep>& steps, size_t first, size_t end) {
    using What = IdentityFailure::What;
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
                break;
            }
            case IdentityStep::Kind::NamedGroups:
                if (setgroups(step.groups.size(), step.groups.data()) != 0) return failed(What::StepWithError, errno);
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
            case IdentityStep::Kind::Refuse:
                return failed(What::Step);
        }
    }
    return {};
}

IdentityFailure applyGroupsHere(LaunchPlan& plan) {
    size_t groups = 0;
    while (groups < plan.identity.size() && plan.identity[groups].kind != IdentityStep::Kind::SetUid) ++groups;
    const IdentityFailure failure = applyIdentity(plan.identity, 0, groups);
    if (!failure.failed()) plan.identityTaken = groups;
    return failure;
}

std::string identityFailureLine(const std::vector<IdentityStep>& steps, const IdentityFailure& failure) {
    if (failure.what == IdentityFailure::What::RootRegained)
        return "ERROR: superuser identity still reachable after setuid";
    std::string line = steps.at(static_cast<size_t>(failure.step)).line;
    if (failure.what == IdentityFailure::What::StepWithError) line += strerror(failure.error);
    return line;
}
