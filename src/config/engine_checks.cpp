/*
 * Judges from file metadata whether accounts other than root and the service could replace a file
 * the service depends on, and whether the identity of the engines can reach and execute the
 * engine. Both questions are put to the same list of steps, the directories from "/" down and then
 * the file itself, which stepsTo builds with stat. The replacement check reports each offending
 * step, while the access check returns at the first step that denies. The identity for the access
 * check comes from decideIdentity and the account lookups. Results go back as findings; nothing is
 * printed or changed here.
 */
#include "config/engine_checks.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "config/accounts.h"
#include "config/identity_rules.h"

namespace {

// Prefixes the working directory without resolving links, "." or "..": in /srv/kesu, "bin/engine"
// becomes "/srv/kesu/bin/engine".
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    // When the working directory can't be read the path stays relative, and stepsTo then looks at
    // "/" and at the relative prefixes.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// A directory above the engine or the engine itself, as found on the way to it.
struct Step {
    std::string path;
    struct stat st {};
    bool isEngine = false;
};

// Every directory from "/" down to the engine, along the path as written and
// along the real path a link leads to (each directory once), then the engine.
std::vector<Step> stepsTo(const std::string& engine) {
    std::vector<Step> steps;
    // Device and inode identify a directory whatever name leads to it, so one met on both the
    // written and the real path is listed once, under the name met first.
    std::set<std::pair<dev_t, ino_t>> seen;
    const auto addDirectories = [&](const std::string& path) {
        std::vector<std::string> dirs = {"/"};
        // The search starts after the leading slash and cuts before each later one:
        // "/opt/kesu/engine" gives "/", "/opt" and "/opt/kesu". The file's own name has no slash
        // after it, so it is left for the end of stepsTo.
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            dirs.push_back(path.substr(0, slash));
        for (const std::string& dir : dirs) {
            Step step;
            step.path = dir;
            // stat follows links, so mode and owner are those of the directory a link leads to. A
            // directory that can't be examined is passed over without a finding.
            if (::stat(dir.c_str(), &step.st) != 0 || !seen.insert({step.st.st_dev, step.st.st_ino}).second) continue;
            steps.push_back(step);
        }
    };
    const std::string written = absolute(engine);
    addDirectories(written);
    // realpath allocates its result with malloc, hence free as the deleter. It gives null when the
    // path doesn't resolve, as for a file that does not exist yet; then only the directories of
    // the written path are listed.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(written.c_str(), nullptr), &::free);
    if (real != nullptr && written != real.get()) addDirectories(real.get());
    Step file;
    file.path = engine;
    // Set for whatever file the caller asked about, a configuration file included. The path stays
    // as the caller wrote it, because the messages print it in the command to run.
    file.isEngine = true;
    if (::stat(engine.c_str(), &file.st) == 0) steps.push_back(file);
    return steps;
}

std::string accountName(uid_t uid) {
    // The entry lives in storage that a later lookup may overwrite, so the name is copied into the
    // result at once.
    const passwd* pw = ::getpwuid(uid);
    return pw ? "user '" + std::string(pw->pw_name) + "'" : "user ID " + std::to_string(uid);
}

bool hasAccessAcl(const std::string& path) {
    // A size of 0 asks only for the length of the attribute. A failure gives -1 and counts as no
    // ACL, so the mode bits are then judged alone.
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// Who the engines run as: a user ID and, when they are known before a login,
// the groups.
struct Identity {
    uid_t uid = 0;
    // Unset means the groups are unknown, and accessOf may then answer Unknown; an empty list
    // means known to be in no group.
    std::optional<std::vector<gid_t>> groups;
    std::string shown;  // for the messages: "user 'nobody' (NamedUser(nobody))"
};

std::vector<gid_t> serviceGroups() {
    // getgroups need not include the effective group ID, so it goes in first. A duplicate does no
    // harm, since the list is only searched.
    std::vector<gid_t> groups = {::getegid()};
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> more(static_cast<size_t>(count));
        // If the number of groups changed between the two calls or the second one fails, the
        // effective group alone remains.
        if (::getgroups(count, more.data()) == count) groups.insert(groups.end(), more.begin(), more.end());
    }
    return groups;
}

// Asks for the groups of the service's account, whereas serviceGroups reads those the running
// process holds; the two can differ.
std::optional<AccountGroups> serviceAccount() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? lookUpAccount(pw->pw_name) : std::nullopt;
}

// The fixed identity of the engines as the identity decision gives it, or nothing
// when the user comes with each login (LogonUser) or the configuration names
// nobody the check could find (said elsewhere).
std::optional<Identity> fixedIdentity(const propType& values) {
    using UserFrom = IdentityDecision::UserFrom;
    using GroupsFrom = IdentityDecision::GroupsFrom;
    const IdentityDecision decision = decideIdentity(values);
    const bool namedAccount = decision.user == UserFrom::NamedAccount || decision.groups == GroupsFrom::NamedAccount;
    // One lookup serves both uses. With the user switch off, the account can still be needed for
    // its groups alone.
    const std::optional<AccountGroups> named = namedAccount ? lookUpAccount(decision.namedUser) : std::nullopt;

    Identity identity;
    if (decision.user == UserFrom::Service) {
        identity.uid = ::geteuid();
        const passwd* service = ::getpwuid(identity.uid);
        identity.shown = service ? "the service's user '" + std::string(service->pw_name) + "'"
                                 : "the service's user ID " + std::to_string(identity.uid);
    } else if (decision.user == UserFrom::NamedAccount) {
        if (!named) return std::nullopt;
        identity.uid = named->uid;
        identity.shown = "user '" + named->name + "' (ImpersonateUser=" + decision.userText + ")";
    } else {
        return std::nullopt;  // LogonUser, or a value the check refuses
    }

    switch (decision.groups) {
        case GroupsFrom::Service:
            identity.groups = serviceGroups();
            break;
        case GroupsFrom::ServiceAccount:
            // If the account isn't found the groups stay unset, which means unknown and not none.
            if (const auto account = serviceAccount()) identity.groups = account->groups;
            break;
        case GroupsFrom::NamedAccount:
            if (named) identity.groups = named->groups;
            break;
        case GroupsFrom::NamedGroups: {
            std::vector<gid_t> gids;
            for (const std::string& name : decision.namedGroups) {
                const std::optional<gid_t> gid = lookUpGroup(name);
                if (!gid) return identity;  // said by the group check; the groups stay unknown
                gids.push_back(*gid);
            }
            identity.groups = std::move(gids);
            break;
        }
        case GroupsFrom::LoginAccount:  // the groups come with each login
        case GroupsFrom::Nothing:
            break;
    }
    return identity;
}

enum class Access { Granted, Denied, Unknown };

// Whether `identity` has `bits` (the owner's of the execute or search kind:
// S_IXUSR; the group's and others' follow from it) on the file `st`.
Access accessOf(const Identity& identity, const struct stat& st) {
    if (identity.uid == 0) return Access::Granted;  // root searches every directory; an engine has an execute bit
    // The first class that matches decides alone, as in the kernel: with mode 0655 the owner is
    // denied although group and others may execute.
    if (st.st_uid == identity.uid) return (st.st_mode & S_IXUSR) ? Access::Granted : Access::Denied;
    const bool groupX = st.st_mode & S_IXGRP, otherX = st.st_mode & S_IXOTH;
    if (!identity.groups) {
        // Unknown groups matter only where the two bits differ: 0755 and 0700 are decided either
        // way, 0750 is not.
        if (groupX == otherX) return groupX ? Access::Granted : Access::Denied;
        return Access::Unknown;
    }
    // A member of the file's group gets the group's bit even when others have more: 0705 denies a
    // member and grants everyone outside the group.
    const bool member = std::find(identity.groups->begin(), identity.groups->end(), st.st_gid) != identity.groups->end();
    return (member ? groupX : otherX) ? Access::Granted : Access::Denied;
}

std::string lacking(const Step& step) {
    return step.isEngine ? "it gives them no execute permission"
                         : "directory " + step.path + " gives them no search permission";
}

}  // namespace

Findings checkNotReplaceable(const std::string& path, const ReplaceableFile& file) {
    Findings findings;
    const uid_t self = ::geteuid();
    for (const Step& step : stepsTo(path)) {
        // In a sticky directory such as /tmp, only root and the owners of the entry or of the
        // directory can rename or remove an entry, so write access for all doesn't let others
        // replace the file. The bit excuses directories only, not a writable file.
        const bool sticky = S_ISDIR(step.st.st_mode) && (step.st.st_mode & S_ISVTX) != 0;
        const std::string what = step.isEngine ? "it" : "directory " + step.path;
        const std::string fix = step.isEngine ? path : step.path;
        if ((step.st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
            findings.push_back(Finding::error(file.key, file.subject + " can be replaced by others: " + what +
                                                            " is writable by group or others",
                                              {"        Please change the permissions (chmod go-w " + fix + ")"}));
        // An owner can give himself write permission at any time, so foreign ownership counts even
        // when no mode bit is wrong. One step can yield both this warning and the error above.
        if (step.st.st_uid != 0 && step.st.st_uid != self)
            findings.push_back(Finding::warning(
                file.key,
                file.subject + " can be replaced by " + accountName(step.st.st_uid) + ": " + what +
                    " belongs to that account,",
                {"          which can then " + file.consequence,
                 "          To fix this, chown root " + fix + " and chmod " + (step.isEngine ? file.mode : "0755") +
                     " " + fix}));
    }
    return findings;
}

Findings checkEngineOwnership(const std::string& engine) {
    return checkNotReplaceable(engine, {"the engine that you named (" + engine + ")",
                                        "run programs of its choosing as every identity the engines take", "0755",
                                        "KesuExecutable"});
}

Findings checkServiceFiles(const std::string& configName, const std::string& environmentName) {
    const std::string consequence = "choose the engine, its environment and the identities it runs as";
    Findings findings = checkNotReplaceable(
        configName, {"the configuration file (" + absolute(configName) + ")", consequence, "go-w", {}});
    struct stat st {};
    // lstat doesn't follow links, so a link whose target is missing counts as present and the
    // directories above it are still judged.
    if (::lstat(environmentName.c_str(), &st) == 0)
        append(findings, checkNotReplaceable(environmentName, {"the environment file (" + absolute(environmentName) + ")",
                                                               consequence, "go-w", {}}));
    return findings;
}

Findings checkEngineAccess(const propType& values) {
    const char* key = "KesuExecutable";
    const std::string engine = valueOf(values, key);
    const std::optional<Identity> identity = fixedIdentity(values);
    // fixedIdentity returns nothing both for logins that bring their own user and for values that
    // give no usable account. Deciding again tells the two apart, and the second kind ends here
    // without a finding.
    const bool perLogin = !identity && decideIdentity(values).user == IdentityDecision::UserFrom::LoginAccount;
    if (!identity && !perLogin) return {};

    // Users who log in are, as far as the engine's file modes go, "others" unless they own it or share its group.
    Identity others;
    // No account has the user ID -1, and the group list is known to be empty, so accessOf falls
    // through to the others' bit: 0755 grants, 0750 denies.
    others.uid = static_cast<uid_t>(-1);
    others.groups = std::vector<gid_t>();

    for (const Step& step : stepsTo(engine)) {
        // The mode bits don't tell all that an access ACL grants, so this step is passed over; the
        // steps after it are still judged.
        if (hasAccessAcl(step.path)) continue;
        if (identity) {
            // Unknown passes like Granted: the error is kept for a denial that the mode bits
            // settle.
            if (accessOf(*identity, step.st) != Access::Denied) continue;
            return {Finding::error(key,
                                   "the engine that you named (" + engine + ") can't be run as " + identity->shown +
                                       ": " + lacking(step),
                                   {"        every login would end right after it is accepted; let them in (chmod o+x " +
                                    (step.isEngine ? engine : step.path) + ") or move the engine"})};
        }
        if (accessOf(others, step.st) != Access::Denied) continue;
        return {Finding::warning(
            key,
            "the engine that you named (" + engine + ") can't be run by every user who logs in: " +
                (step.isEngine ? std::string("it gives others no execute permission")
                               : "directory " + step.path + " gives others no search permission"),
            {"          the login of anyone who neither owns it nor shares its group ends right after it is accepted"})};
    }
    return {};
}
