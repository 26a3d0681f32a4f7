// Switching the process about to become the engine to its configured groups and user.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "auth/login_text.h"
#include "config/helpers.h"
#include "daemon/ukesud.h"

namespace {

[[noreturn]] void refuseStart(ServiceLog& log, const std::string& line) {
    log.write(line);
    _exit(255);
}

// Group calls may fail harmlessly when the service is an ordinary user (it
// simply keeps its groups); as the superuser a failure would leave the engine
// with the superuser's groups, so the start is refused.
void requireGroupCall(ServiceLog& log, int result, const char* call, const std::string& what) {
    if (result == 0 || geteuid() != 0) return;
    refuseStart(log, std::string("ERROR: ") + call + " failed for " + what + ": " + strerror(errno));
}

// The account's primary group and the supplementary groups listed for it. An
// account that is gone (or a name that never was one) refuses the start:
// going on would leave the engine in the service's own groups.
void takeAccountGroups(ServiceLog& log, const std::string& userName) {
    const passwd* pw = userName.empty() ? nullptr : getpwnam(userName.c_str());
    if (pw == nullptr) refuseStart(log, "ERROR: can't impersonate the groups of " + oneLine(userName) + ": no such account");
    const std::string name = pw->pw_name;
    const gid_t gid = pw->pw_gid;
    requireGroupCall(log, initgroups(name.c_str(), gid), "initgroups", name);
    requireGroupCall(log, setgid(gid), "setgid", name);
}

}  // namespace

void CKesuD::getDesiredUser(std::string& userName, tmnet_login_blk& netLogin) {
    const std::string method = m_configInfo["ImpersonateUser"];
    userName.clear();
    if (icmp(method, "LogonUser")) {
        userName = loginText(netLogin.login_user);
    } else if (icmp(method, "ServiceOwner")) {
        const passwd* pw = getpwuid(getuid());
        if (pw != nullptr) userName = pw->pw_name;
    } else if (icmp(method, "NamedUser", 9)) {
        userName = extractValue(method);
    }
}

const char* CKesuD::getDesiredUser(tmnet_login_blk& netLogin) {
    std::string name;
    getDesiredUser(name, netLogin);
    if (name.empty()) return nullptr;
    // Kept for the caller for the rest of this short-lived process.
    static std::deque<std::string> names;
    names.push_back(std::move(name));
    return names.back().c_str();
}

void CKesuD::impersonateGroup(tmnet_login_blk& netLogin) {
    if (icmp(m_configInfo["ImpersonateGID"], "false")) return;
    const std::string method = m_configInfo["ImpersonateGroup"];

    if (icmp(method, "LogonUser") || icmp(method, "LogonGroup")) {
        takeAccountGroups(m_log, loginText(netLogin.login_user));
    } else if (icmp(method, "User")) {
        // The service's own account may have no name; it keeps its groups then.
        std::string name;
        getDesiredUser(name, netLogin);
        if (!name.empty() || !icmp(m_configInfo["ImpersonateUser"], "ServiceOwner")) takeAccountGroups(m_log, name);
    } else if (icmp(method, "ServiceOwner") || icmp(method, "ServiceGroup")) {
        // The engine keeps the service's groups.
    } else if (icmp(method, "NamedGroup", 10)) {
        std::vector<gid_t> groups;
        for (const std::string& name : splitGroupNames(extractValue(method))) {
            const group* gr = getgrnam(name.c_str());
            if (gr == nullptr) refuseStart(m_log, "ERROR: can't impersonate group " + method);
            groups.push_back(gr->gr_gid);
            if (groups.size() == 1) requireGroupCall(m_log, setgid(gr->gr_gid), "setgid", "group " + name);
        }
        // An empty list would leave the service's primary group.
        if (groups.empty()) refuseStart(m_log, "ERROR: can't impersonate group " + method);
        if (setgroups(groups.size(), groups.data()) != 0)
            refuseStart(m_log, std::string("ERROR: can't impersonate requested groups: ") + strerror(errno));
    } else {
        refuseStart(m_log, "ERROR: can't impersonate group " + method);
    }
}

void CKesuD::impersonateUser() {
    if (icmp(m_configInfo["ImpersonateUID"], "false")) return;
    const std::string method = m_configInfo["ImpersonateUser"];

    uid_t target;
    if (icmp(method, "LogonUser")) {
        // Only an OS-account login names an account; anything else would leave
        // the engine running as the service's own user.
        if (!m_childUidKnown)
            refuseStart(m_log,
                        "ERROR: can't impersonate the logon user: the authentication method names no system account");
        target = m_childUid;
    } else if (icmp(method, "NamedUser", 9)) {
        const passwd* pw = getpwnam(extractValue(method).c_str());
        if (pw == nullptr) refuseStart(m_log, "ERROR: can't impersonate " + method);
        target = pw->pw_uid;
    } else if (icmp(method, "ServiceOwner")) {
        return;
    } else {
        // A value that names no user would leave the engine running as the service.
        refuseStart(m_log, "ERROR: can't impersonate " + method);
    }

    if (setuid(target) != 0) refuseStart(m_log, "ERROR: setuid failed");
    if (target != 0) {
        // The engine must not be able to climb back to the superuser.
        const bool regained = setuid(0) == 0 || seteuid(0) == 0;
        if (regained || getuid() != target || geteuid() != target)
            refuseStart(m_log, "ERROR: superuser identity still reachable after setuid");
    }
}
