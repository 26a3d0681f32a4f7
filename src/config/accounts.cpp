// Account and group lookups in the system's databases.
#include "config/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

std::optional<AccountGroups> lookUpAccount(const std::string& name) {
    const passwd* pw = name.empty() ? nullptr : getpwnam(name.c_str());
    if (pw == nullptr) return std::nullopt;
    AccountGroups account;
    account.name = pw->pw_name;
    account.uid = pw->pw_uid;
    account.gid = pw->pw_gid;
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count) : groups.size() * 2);
    }
    const long most = sysconf(_SC_NGROUPS_MAX);
    if (most > 0 && groups.size() > static_cast<size_t>(most)) groups.resize(static_cast<size_t>(most));
    account.groups = std::move(groups);
    return account;
}

std::optional<gid_t> lookUpGroup(const std::string& name) {
    const struct group* gr = name.empty() ? nullptr : getgrnam(name.c_str());
    if (gr == nullptr) return std::nullopt;
    return gr->gr_gid;
}
