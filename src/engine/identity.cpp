// The groups and user the engine runs as: chosen and looked up before the fork,
// taken on by the process that becomes the engine.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/helpers.h"
#include "engine/launch_plan.h"
#include "util/text.h"

namespace {

IdentityStep refusal(std::string line) { return {IdentityStep::Kind::Refuse, 0, {}, std::move(line)}; }

// The name of the account the engine is meant to run as by "ImpersonateUser";
// empty when the rule names none.
std::string desiredUser(const CKesuDConfig& config, const tmnet_login_blk& login) {
    const std::string& method = config["ImpersonateUser"];
    if (icmp(method, "LogonUser")) return loginText(login.login_user);
    if (icmp(method, "ServiceOwner")) {
        const passwd* pw = getpwuid(getuid());
        return pw != nullptr ? pw->pw_name : "";
    }
    if (icmp(method, "NamedUser", 9)) return extractValue(method);
    return {};
}

// The account's primary group and the supplementary groups listed for it, as
// initgroups would set them. An account that is gone (or a name that never was
// one) refuses the start: going on would leave the engine in the service's own groups.
void planAccountGroups(std::vector<IdentityStep>& steps, const std::string& userName) {
    const passwd* pw = userName.empty() ? nullptr : getpwnam(userName.c_str());
    if (pw == nullptr) {
        steps.push_back(refusal("ERROR: can't impersonate the groups of " + oneLine(userName) + ": no such account"));
        return;
    }
    const std::string name = pw->pw_name;
    const gid_t gid = pw->pw_gid;
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count) : groups.size() * 2);
    }
    const long most = sysconf(_SC_NGROUPS_MAX);
    if (most > 0 && groups.size() > static_cast<size_t>(most)) groups.resize(static_cast<size_t>(most));
    steps.push_back({IdentityStep::Kind::AccountGroups, 0, std::move(groups), "ERROR: initgroups failed for " + name + ": "});
    steps.push_back({IdentityStep::Kind::SetGid, gid, {}, "ERROR: setgid failed for " + name + ": "});
}

void planGroups(std::vector<IdentityStep>& steps, const CKesuDConfig& config, const tmnet_login_blk& login) {
    if (icmp(config["ImpersonateGID"], "false")) return;
    const std::string& method = config["ImpersonateGroup"];

    if (icmp(method, "LogonUser") || icmp(method, "LogonGroup")) {
        planAccountGroups(steps, loginText(login.login_user));
    } else if (icmp(method, "User")) {
        // The service's own account may have no name; it keeps its groups then.
        const std::string name = desiredUser(config, login);
        if (!name.empty() || !icmp(config["ImpersonateUser"], "ServiceOwner")) planAccountGroups(steps, name);
    } else if (icmp(method, "ServiceOwner") || icmp(method, "ServiceGroup")) {
        // The engine keeps the service's groups.
    } else if (icmp(method, "NamedGroup", 10)) {
        std::vector<gid_t> groups;
        for (const std::string& name : splitGroupNames(extractValue(method))) {
            const group* gr = getgrnam(name.c_str());
            if (gr == nullptr) {
                steps.push_back(refusal("ERROR: can't impersonate group " + method));
                return;
            }
            groups.push_back(gr->gr_gid);
            if (groups.size() == 1)
                steps.push_back({IdentityStep::Kind::SetGid, gr->gr_gid, {}, "ERROR: setgid failed for group " + name + ": "});
        }
        // An empty list would leave the service's primary group.
        if (groups.empty()) {
            steps.push_back(refusal("ERROR: can't impersonate group " + method));
            return;
        }
        steps.push_back({IdentityStep::Kind::NamedGroups, 0, std::move(groups), "ERROR: can't impersonate requested groups: "});
    } else {
        steps.push_back(refusal("ERROR: can't impersonate group " + method));
    }
}

void planUser(std::vector<IdentityStep>& steps, const CKesuDConfig& config, const AuthVerdict& verdict) {
    if (icmp(config["ImpersonateUID"], "false")) return;
    const std::string& method = config["ImpersonateUser"];

    uid_t target;
    if (icmp(method, "LogonUser")) {
        // Only an OS-account login names an account; anything else would leave
        // the engine running as the service's own user.
        if (!verdict.account) {
            steps.push_back(
                refusal("ERROR: can't impersonate the logon user: the authentication method names no system account"));
            return;
        }
        target = verdict.account->uid;
    } else if (icmp(method, "NamedUser", 9)) {
        const passwd* pw = getpwnam(extractValue(method).c_str());
        if (pw == nullptr) {
            steps.push_back(refusal("ERROR: can't impersonate " + method));
            return;
        }
        target = pw->pw_uid;
    } else if (icmp(method, "ServiceOwner")) {
        return;
    } else {
        // A value that names no user would leave the engine running as the service.
        steps.push_back(refusal("ERROR: can't impersonate " + method));
        return;
    }
    steps.push_back({IdentityStep::Kind::SetUid, target, {}, "ERROR: setuid failed"});
}

}  // namespace

std::vector<IdentityStep> planIdentity(const CKesuDConfig& config, const tmnet_login_blk& login,
                                       const AuthVerdict& verdict) {
    std::vector<IdentityStep> steps;
    planGroups(steps, config, login);
    // A refused group ends the start before the user is looked at.
    if (!steps.empty() && steps.back().kind == IdentityStep::Kind::Refuse) return steps;
    planUser(steps, config, verdict);
    return steps;
}

IdentityFailure applyIdentity(const std::vector<IdentityStep>& steps) {
    using What = IdentityFailure::What;
    for (size_t i = 0; i < steps.size(); ++i) {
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

std::string identityFailureLine(const std::vector<IdentityStep>& steps, const IdentityFailure& failure) {
    if (failure.what == IdentityFailure::What::RootRegained)
        return "ERROR: superuser identity still reachable after setuid";
    std::string line = steps.at(static_cast<size_t>(failure.step)).line;
    if (failure.what == IdentityFailure::What::StepWithError) line += strerror(failure.error);
    return line;
}
