// What a service installed now gets where one installed before keeps its own
// settings: its service log, and a log monitor's audit files, in a directory
// only root may write, where no other user can plant names ahead of them (and
// where the package's logrotate file looks for service logs). The properties'
// default, /tmp, stays for the files of services that rely on it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/propnames.h"
#include "config/settings.h"
#include "install/install.h"
#include "install/term.h"
#include "util/text.h"

namespace {

constexpr const char* kLogDirectory = "/var/log/ukesud";
constexpr const char* kAuditPattern = "/var/log/ukesud/kesulog%N.xml";

// Creates the directory as the package does (root, group adm where there is one,
// mode 0750), or checks the one there; a problem is a warning, since the
// service then says itself that it cannot open its log or audit file.
void ensureLogDirectory() {
    if (::mkdir(kLogDirectory, 0750) == 0) {
        // Group adm reads the host's logs; where it is missing the directory is root's alone.
        const group* adm = ::getgrnam("adm");
        if (adm && ::chown(kLogDirectory, ::geteuid(), adm->gr_gid) != 0)
            sayLine(std::string("Warning - can't give ") + kLogDirectory + " to group adm: " + std::strerror(errno));
        return;
    }
    const int err = errno;
    struct stat st {};
    if (err != EEXIST || ::lstat(kLogDirectory, &st) != 0) {
        sayLine(std::string("Warning - can't create the log directory ") + kLogDirectory + ": " +
                std::strerror(err));
        return;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        sayLine(std::string("Warning - ") + kLogDirectory +
                " is not a directory only its owner may write; other users could tamper with the logs there");
}

}  // namespace

void CServiceInstall::offerNewServiceDefaults() {
    if (m_installedValues) return;
    m_values["LogNamePattern"] = kAuditPattern;
    m_values["LogDirectory"] = kLogDirectory;
}

void CServiceInstall::settleNewServiceDefaults() {
    // A login service's file stays as it was: the pattern is a log monitor's.
    const InstallerValues values = installerValuesFrom(m_values);
    if (!m_installedValues && values.logNamePattern == kAuditPattern && !values.logMonitor)
        m_values["LogNamePattern"] = propertyDefault("LogNamePattern");
}

void CServiceInstall::makeNewServiceDirectories() {
    const InstallerValues values = installerValuesFrom(m_values);
    if (!m_installedValues && (values.logNamePattern == kAuditPattern || values.logDirectory == kLogDirectory))
        ensureLogDirectory();
}
