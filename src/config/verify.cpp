#include "config/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "config/engine_checks.h"
#include "config/identity_rules.h"
#include "config/typed_values.h"
#include "util/text.h"
#include "util/trusted_file.h"

namespace {

void say(const std::string& line) { std::cerr << line << std::endl; }

bool checkAuthenticationMethod(const std::string& method) {
    const std::optional<AuthMethodValue> parsed = parseAuthMethod(method);
    if (parsed && parsed->kind == AuthMethodValue::Kind::Pam)
        return checkPamService(parsed->pamService, {"/etc/pam.d", "/usr/lib/pam.d"});
    if (parsed) return true;
    say("Error - Authentication method (-am) must be 'Kesu-User', 'OS-User', 'HT-user', or 'PAM(service)'");
    return false;
}

bool checkPasswordFile(const std::string& text) {
    const std::optional<AuthMethodValue> method = parseAuthMethod(text);
    if (!method || method->kind != AuthMethodValue::Kind::HtUser) return true;
    const std::string& fileName = method->passwordFile;
    // Every login opens the file this way and refuses one that others could change. It is opened so
    // first: a pipe planted at the name would keep any other open waiting for a writer.
    std::string untrusted;
    const UniqueFd trusted = openTrustedForRead(fileName, ::getuid(), untrusted);
    if (!untrusted.empty()) {
        say("Error - the HT-User password file (" + fileName + ") would be refused at every login: " + untrusted);
        say("        nobody but root and the service's user may be able to change it or a directory above it");
        return false;
    }
    std::string content;
    if (!trusted || !readWholeFile(trusted.get(), content)) {
        say("Warning - Unable to open the HT-User password file" + fileName);
        return true;
    }
    // An empty file, or a first line longer than any entry.
    if (content.empty() || content.substr(0, content.find('\n')).size() > 1023)
        say("Warning - the HT-User password file (" + fileName + ") is empty or full of, um, junk");
    return true;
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

// Who the engines run as (config/identity_rules.h): every finding is reported, any one refuses.
bool checkImpersonation(const propType& values) {
    const IdentityLookups system;
    const IdentityDecision decision = decideIdentity(values, &system);
    for (const std::string& line : decision.findings) say(line);
    return decision.usable();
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
