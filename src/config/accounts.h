// The system's accounts and groups as an identity switch would take them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// An account and the groups initgroups would give it.
struct AccountGroups {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Looks up an account and its group list now; nothing when there is no such account.
std::optional<AccountGroups> lookUpAccount(const std::string& name);
// Looks up a group's ID now; nothing when there is no such group.
std::optional<gid_t> lookUpGroup(const std::string& name);
