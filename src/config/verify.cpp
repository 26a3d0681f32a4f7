#include "config/verify.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "config/engine_checks.h"
#include "config/helpers.h"
#include "config/typed_values.h"
#include "util/text.h"
#include "util/trusted_file.h"

namespace {

void say(const std::string& line) { std::cerr << line << std::endl; }

bool checkAuthenticationMethod(const std::string& method) {
    if (icmp(method, "Kesu-User") || icmp(method, "OS-User") || icmp(method, "HT-User", 7)) return true;
    if (const std::optional<std::string> service = pamServiceOf(method))
        return checkPamService(*service, {"/etc/pam.d", "/usr/lib/pam.d"});
    say("Error - Authentication method (-am) must be 'Kesu-User', 'OS-User', 'HT-user', or 'PAM(service)'");
    return false;
}

bool checkPasswordFile(const std::string& method) {
    if (!icmp(method, "HT-User", 7)) return true;
    const std::string fileName = extractValue(method);
    std::ifstream file(fileName);
    if (!file.is_open()) {
        say("Warning - Unable to open the HT-User password file" + fileName);
        return true;
    }
    char firstLine[1024];
    if (!file.getline(firstLine, sizeof firstLine))
        say("Warning - the HT-User password file (" + fileName + ") is empty or full of, um, junk");
    // Every login opens the file this way and refuses one that others could change.
    std::string untrusted;
    const UniqueFd trusted = openTrustedForRead(fileName, ::getuid(), untrusted);
    if (untrusted.empty()) return true;
    say("Error - the HT-User password file (" + fileName + ") would be refused at every login: " + untrusted);
    say("        nobody but root and the service's user may be able to change it or a directory above it");
    return false;
}

void fillInNames(propType& values) {
    std::string& serviceName = values["ServiceName"];
    std::string& displayName = values["DisplayName"];
    const std::string port = values["SockPort"];
    if (serviceName.empty() && displayName.empty()) {
        serviceName = "kesud-" + port;
        displayName = serviceName;
    }
    if (serviceName.empty()) serviceName = "kesud";
    if (displayName.empty()) {
        displayName = serviceName;
        if (displayName.find(port) == std::string::npos) displayName += "-" + port;
    }
}

bool checkEngine(propType& values, const std::string& servicePath, bool& usable) {
    std::string& engine = values["KesuExecutable"];
    usable = false;
    if (!engine.empty()) return usable = !badEnginePath(engine, values["AuthenticationMethod"]);
    if (findDefaultEngine(servicePath.c_str(), engine)) return true;
    say("You must provide an engine name (-engine=engine_name)");
    return false;
}

std::string effectiveUserName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "unknown";
}

bool isOn(propType& values, const char* key) { return !icmp(values[key], "false"); }

// A user value that names nobody would leave the engine with the service's own identity.
bool checkUserValue(const std::string& user) {
    const std::string prefix = "Error - ImpersonateUser (" + user + ")";
    if (icmp(user, "LogonUser") || icmp(user, "ServiceOwner")) return true;
    if (!icmp(user, "NamedUser", 9)) {
        say(prefix + " is not LogonUser, ServiceOwner or NamedUser(user)");
        return false;
    }
    const std::string name = extractValue(user);
    if (name.empty()) {
        say(prefix + " names no user");
        return false;
    }
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) {
        say(prefix + " names user '" + name + "', who has no account on this computer");
        return false;
    }
    if (pw->pw_uid == 0) {
        say("WARNING - you've chosen to Impersonate user 'root'");
        say("          that's asking for serious trouble");
    }
    return true;
}

bool checkGroupValue(const std::string& group) {
    const std::string prefix = "Error - ImpersonateGroup (" + group + ")";
    if (icmp(group, "User") || icmp(group, "LogonUser") || icmp(group, "LogonGroup") || icmp(group, "ServiceOwner") ||
        icmp(group, "ServiceGroup"))
        return true;
    if (!icmp(group, "NamedGroup", 10)) {
        say(prefix + " is not User, LogonUser, LogonGroup, ServiceOwner, ServiceGroup or NamedGroup(group,...)");
        return false;
    }
    const std::vector<std::string> names = splitGroupNames(extractValue(group));
    if (names.empty()) {
        say(prefix + " names no group");
        return false;
    }
    bool ok = true;
    for (const std::string& name : names) {
        if (::getgrnam(name.c_str()) != nullptr) continue;
        say(prefix + " names group '" + name + "', which does not exist on this computer");
        ok = false;
    }
    return ok;
}

bool checkImpersonation(propType& values) {
    std::string& user = values["ImpersonateUser"];
    std::string& group = values["ImpersonateGroup"];
    const std::string method = values["AuthenticationMethod"];
    const bool userSwitch = isOn(values, "ImpersonateUID");
    const bool groupSwitch = isOn(values, "ImpersonateGID");
    bool ok = true;

    if (icmp(user, "LogonUser") && icmp(method, "HT-User", 7) && userSwitch) {
        say("Error - you can't use HT-User and impersonate users");
        say("  If you use HT-User authentication, you don't have to");
        say("  create a separate OS account for each Kesu user. ");
        say("  Because of that, HT-User authenticated engines will");
        say("  all run with the effective user ID of the service owner");
        say("");
        say("  If you're using HT-User authentication, you probably want");
        say("  ImpersonateUser=NamedUser(kesu)");
        ok = false;
    } else if (icmp(user, "LogonUser") && icmp(method, "Kesu-User")) {
        say("Warning - you can't use the Kesu-User authentication method and impersonate users");
        say("          I'm turning off impersonation for you");
        say("          All user's will run under the same user ID (" + effectiveUserName() + ")");
        user = "ServiceOwner";
    }
    // The user value also decides the groups of the User group method.
    if (userSwitch || (groupSwitch && icmp(group, "User"))) ok &= checkUserValue(user);

    if (!groupSwitch) return ok;
    // Nothing checked the name a Kesu-User client gives, so its groups must not be taken.
    if ((icmp(group, "LogonUser") || icmp(group, "LogonGroup")) && icmp(method, "Kesu-User")) {
        say("Warning - you can't use the Kesu-User authentication method and take the logon user's groups");
        say("          I'm giving the engines the service's groups instead");
        say("          All users will run in the groups of the service's user ID (" + effectiveUserName() + ")");
        group = "ServiceGroup";
    }
    ok &= checkGroupValue(group);
    return ok;
}

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISCHR(mode)) return "character device interface";
    if (S_ISBLK(mode)) return "block device interface";
    if (S_ISFIFO(mode)) return "pipe (FIFO)";
    if (S_ISSOCK(mode)) return "network socket";
    return "mystery file";
}

}  // namespace

// Values of the wrong form are refused for both kinds of service, before the checks of its kind.
bool verifyConfig(propType& values, const std::string& servicePath) {
    const bool valuesOk = checkPropertyValues(values);
    if (icmp(values["ServiceType"], "login")) return verifyConfigLogin(values, servicePath) && valuesOk;
    if (!values["ProxyProtocolFrom"].empty()) {
        say("Warning - ProxyProtocolFrom applies to login services only;");
        say("          this log monitor takes every connection as it comes");
    }
    return verifyConfigLogmon(values, servicePath) && valuesOk;
}

bool verifyConfigLogmon(propType&, const std::string&) { return true; }

// Every step runs even after a failure, so that one run reports every problem.
bool verifyConfigLogin(propType& values, const std::string& servicePath) {
    bool ok = true;
    const std::string method = values["AuthenticationMethod"];
    ok &= checkAuthenticationMethod(method);
    ok &= checkPasswordFile(method);
    fillInNames(values);
    bool engineUsable = false;
    ok &= checkEngine(values, servicePath, engineUsable);
    ok &= checkImpersonation(values);
    // Once the identity is settled: can it run the engine?
    if (engineUsable) ok &= checkEngineAccess(values);
    return ok;
}

// A service without a file of its own is not refused by PAM: it silently takes
// the stack of the service "other", which on many hosts lets anyone with an
// account in, whatever the administrator meant this service to allow.
bool checkPamService(const std::string& service, const std::vector<std::string>& stackDirectories) {
    if (service.empty() || service == "." || service == ".." || service.find('/') != std::string::npos) {
        say("Error - the PAM service name (" + service + ") must be a file name in " + stackDirectories.front());
        return false;
    }
    // PAM lowers the service's name before it looks for the stack: "Sales" reads the file "sales".
    std::string file = service;
    for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& directory : stackDirectories) {
        struct stat st {};
        const std::string path = directory + "/" + file;
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) return true;
        say("Error - the PAM stack of service " + service + " (" + path + ") is not a file");
        return false;
    }
    say("Error - the PAM service " + service + " has no stack of its own (" + stackDirectories.front() + "/" + file +
        " is missing)");
    say("        PAM would check its logins with the stack of the service 'other' instead");
    return false;
}

// A set-user-ID engine is never required (the service switches identity itself
// before it starts one), so that bit only warns; who could replace the engine
// decides the rest.
bool badEnginePath(std::string& engineName, const std::string& authenticationMethod) {
    struct stat st {};
    if (::stat(engineName.c_str(), &st) != 0) {
        const int err = errno;
        say("Error - can't interrogate the engine that you named (" + engineName + ")");
        say(std::string("        ") + std::strerror(err));
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        say("Error - the engine that you named (" + engineName + ") appears to be a " + fileKind(st.st_mode) +
            ", not a program");
        return true;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        say("Error - The engine that you named (" + engineName + ") is not executable");
        say("        Please change the permissions (chmod a+x " + engineName + ")");
        return true;
    }
    if (st.st_mode & S_ISUID) {
        say("Warning - the engine that you named has the setuid bit enabled,");
        say("          you may not want that bit set for the authentication");
        say("          method that you have chosen (" + authenticationMethod + ")");
        say(" \t   To turn off the setuid bit, chmod u-s " + engineName);
    }
    return !checkEngineOwnership(engineName);
}

// No default engine location is known; the caller reports the missing name.
bool findDefaultEngine(const char*, std::string&) { return false; }
