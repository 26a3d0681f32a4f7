#include "config/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "config/engine_checks.h"
#include "config/identity_rules.h"
#include "config/typed_values.h"
#include "util/text.h"
#include "util/trusted_file.h"

namespace {

Findings checkAuthenticationMethod(const std::string& method) {
    const std::optional<AuthMethodValue> parsed = parseAuthMethod(method);
    if (parsed && parsed->kind == AuthMethodValue::Kind::Pam)
        return checkPamService(parsed->pamService, {"/etc/pam.d", "/usr/lib/pam.d"});
    if (parsed) return {};
    return {Finding::error("AuthenticationMethod",
                           "Authentication method (-am) must be 'Kesu-User', 'OS-User', 'HT-user', or 'PAM(service)'")};
}

Findings checkPasswordFile(const std::string& text) {
    const std::optional<AuthMethodValue> method = parseAuthMethod(text);
    if (!method || method->kind != AuthMethodValue::Kind::HtUser) return {};
    const std::string& fileName = method->passwordFile;
    // Every login opens the file this way and refuses one that others could change. It is opened so
    // first: a pipe planted at the name would keep any other open waiting for a writer.
    const char* key = "AuthenticationMethod";
    const TrustedFile trusted = openTrustedForRead(fileName, ::getuid());
    if (!trusted.refusal.empty())
        return {Finding::error(
            key, "the HT-User password file (" + fileName + ") would be refused at every login: " + trusted.refusal,
            {"        nobody but root and the service's user may be able to change it or a directory above it"})};
    std::string content;
    if (!trusted.fd || !readWholeFile(trusted.fd.get(), content))
        return {Finding::warning(key, "Unable to open the HT-User password file" +
                                          (fileName.empty() ? std::string() : " " + fileName))};
    // An empty file, or a first line longer than any entry.
    if (content.empty() || content.substr(0, content.find('\n')).size() > 1023)
        return {Finding::warning(key, "the HT-User password file (" + fileName + ") is empty or full of, um, junk")};
    return {};
}

// With port 2500, no names at all give kesud-2500 for both; a service name of prod alone gives the
// display name prod-2500; a service name of kesud-2500 is displayed unchanged, as it already holds
// the port.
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

// No default location is known for an engine: it must be named.
Findings checkEngine(propType& values, bool& usable) {
    const std::string& engine = values["KesuExecutable"];
    usable = false;
    if (engine.empty()) {
        Finding missing;
        missing.severity = Finding::Severity::Error;
        missing.key = "KesuExecutable";
        missing.lines = {"You must provide an engine name (-engine=engine_name)"};
        return {missing};
    }
    Findings findings = checkEngineFile(engine, values["AuthenticationMethod"]);
    usable = !hasErrors(findings);
    return findings;
}

// Expects a mode that is not a regular file, as the fallback would call one a mystery file.
// Symbolic links need no case, since the caller's stat follows them.
const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISCHR(mode)) return "character device interface";
    if (S_ISBLK(mode)) return "block device interface";
    if (S_ISFIFO(mode)) return "pipe (FIFO)";
    if (S_ISSOCK(mode)) return "network socket";
    return "mystery file";
}

Findings verifyConfigLogin(propType& values) {
    Findings findings;
    const std::string method = values["AuthenticationMethod"];
    append(findings, checkAuthenticationMethod(method));
    append(findings, checkPasswordFile(method));
    fillInNames(values);
    bool engineUsable = false;
    append(findings, checkEngine(values, engineUsable));
    // Who the engines run as (config/identity_rules.h): every finding is reported, any one refuses.
    const IdentityLookups system;
    append(findings, decideIdentity(values, &system).findings);
    // Once the identity is settled: can it run the engine?
    if (engineUsable) append(findings, checkEngineAccess(values));
    return findings;
}

}  // namespace

// Values of the wrong form are refused for both kinds of service, before the checks of its kind.
Findings verifyConfig(propType& values) {
    Findings findings = checkPropertyValues(values);
    if (parseServiceType(values["ServiceType"]) == ServiceType::Login) {
        append(findings, verifyConfigLogin(values));
        return findings;
    }
    if (!values["ProxyProtocolFrom"].empty())
        findings.push_back(Finding::warning("ProxyProtocolFrom", "ProxyProtocolFrom applies to login services only;",
                                            {"          this log monitor takes every connection as it comes"}));
    return findings;
}

// A service without a file of its own is not refused by PAM: it silently takes
// the stack of the service "other", which on many hosts lets anyone with an
// account in, whatever the administrator meant this service to allow.
Findings checkPamService(const std::string& service, const std::vector<std::string>& stackDirectories) {
    const char* key = "AuthenticationMethod";
    if (service.empty() || service == "." || service == ".." || service.find('/') != std::string::npos)
        return {Finding::error(key, "the PAM service name (" + service + ") must be a file name in " +
                                        stackDirectories.front())};
    // PAM lowers the service's name before it looks for the stack: "Sales" reads the file "sales".
    std::string file = service;
    for (char& c : file) c = foldCase(c);
    for (const std::string& directory : stackDirectories) {
        struct stat st {};
        const std::string path = directory + "/" + file;
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) return {};
        return {Finding::error(key, "the PAM stack of service " + service + " (" + path + ") is not a file")};
    }
    return {Finding::error(key,
                           "the PAM service " + service + " has no stack of its own (" + stackDirectories.front() +
                               "/" + file + " is missing)",
                           {"        PAM would check its logins with the stack of the service 'other' instead"})};
}

// A set-user-ID engine is never required (the service switches identity itself
// before it starts one), so that bit only warns; who could replace the engine
// decides the rest.
Findings checkEngineFile(const std::string& engineName, const std::string& authenticationMethod) {
    const char* key = "KesuExecutable";
    struct stat st {};
    if (::stat(engineName.c_str(), &st) != 0) {
        const int err = errno;
        return {Finding::error(key, "can't interrogate the engine that you named (" + engineName + ")",
                               {std::string("        ") + std::strerror(err)})};
    }
    if (!S_ISREG(st.st_mode))
        return {Finding::error(key, "the engine that you named (" + engineName + ") appears to be a " +
                                        fileKind(st.st_mode) + ", not a program")};
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return {Finding::error(key, "The engine that you named (" + engineName + ") is not executable",
                               {"        Please change the permissions (chmod a+x " + engineName + ")"})};
    Findings findings;
    if (st.st_mode & S_ISUID)
        findings.push_back(Finding::warning(key, "the engine that you named has the setuid bit enabled,",
                                            {"          you may not want that bit set for the authentication",
                                             "          method that you have chosen (" + authenticationMethod + ")",
                                             " \t   To turn off the setuid bit, chmod u-s " + engineName}));
    append(findings, checkEngineOwnership(engineName));
    return findings;
}
