// The accounts and groups that a service's settings name by a fixed name (its
// own account, NamedUser, NamedGroup), resolved once instead of at every login,
// and again only when /etc/passwd or /etc/group is no longer the file they were
// resolved from. A login's own account is still looked up for each login.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/accounts.h"

class AccountBook {
public:
    // What to keep: the service's own account (by its user ID), the named accounts and groups.
    void resolve(bool serviceOwner, std::vector<std::string> accounts, std::vector<std::string> groups);
    // Resolves again when an account file has changed since; one stat of each otherwise.
    void refresh();

    // The service's own account name; empty when its user ID has no account.
    const std::string& serviceOwnerName() const { return m_ownerName; }
    // Its account by that name, with its groups.
    const std::optional<AccountGroups>& serviceOwner() const { return m_owner; }
    // A named account given to resolve; nothing when it does not exist (or was not named).
    const std::optional<AccountGroups>& account(const std::string& name) const;
    // A named group's ID; nothing when it does not exist (or was not named).
    std::optional<gid_t> group(const std::string& name) const;

private:
    struct FileState {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        timespec ctime{};
        bool operator==(const FileState& other) const;
    };
    static FileState stateOf(const char* path);
    void lookUp();

    bool m_wantOwner = false;
    std::string m_ownerName;
    std::optional<AccountGroups> m_owner;
    std::map<std::string, std::optional<AccountGroups>> m_accounts;
    std::map<std::string, std::optional<gid_t>> m_groups;
    FileState m_passwd, m_group;
    // A file changed less than a clock tick before it was read can change again
    // without a new time stamp: such a book is read again at the next refresh.
    bool m_racy = false;
};
