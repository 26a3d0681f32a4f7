// Logging in to a service under test and reading what the demo engine reports about itself: its arguments,
// environment, identity, mask, directory and descriptors.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "kesu_client.h"
#include "sandbox.h"

namespace sbx {

// What the demo engine reported about itself.
struct EngineReport {
    std::string greeting;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string sysuidp;
    std::string uid, gid, groups, umask, cwd;
    std::string nofile;  // "soft hard"
    std::map<int, std::string> fds;
};

EngineReport parseReport(const std::string& text);
// Reads the engine's report up to its END line, or until the connection closes.
std::string readReport(kesu::Connection& conn);

// The outcome of one login: the verdict and, after an acceptance, the engine's report (empty when the
// connection closed before the engine spoke).
struct LoginOutcome {
    bool accepted = false;
    std::string refusal;
    std::string reportText;
    EngineReport report;
    bool engineSpoke() const;
};

// Logs in with the demo client's login block; with sslLetter, after securing the connection with that request.
// From the loopback address `source` (127.0.0.2, ...) when one is given.
LoginOutcome login(int port, const std::string& user, const std::string& password, const std::string& startup = "",
                   char sslLetter = 0, const std::string& source = "");

// "id id id": real, effective and saved IDs as the demo engine shows them.
std::string ids(unsigned id);
// Supplementary groups as the demo engine lists them: ascending, blank-separated.
std::string groupList(std::vector<gid_t> gids);
// The group list the group database gives an account ("?" when there is no such account).
std::string accountGroups(const char* user);
// The supplementary groups of this (the test's, and so the service's) process.
std::string ownGroups();
// The demo engine's path in the sandbox.
std::string engine();

// Sets the day fields of a sandbox shadow entry ("" leaves a field empty, which reads as -1).
void setShadowDays(const std::string& user, const std::string& lastChange, const std::string& maxAge,
                   const std::string& inactive, const std::string& expire);

// A service whose settings override the sandbox defaults (Kesu-User and ServiceOwner unless said otherwise),
// started at once; the value "<unset>" removes a default.
using Settings = std::map<std::string, std::string>;

struct Started {
    explicit Started(const Settings& settings, const std::string& name = "authsvc");
    Service svc;
    bool ok = false;
};

// True when a plain TCP connection to host (a literal or a name, either family) and port is taken; closes it.
bool accepts(const std::string& host, int port);

}  // namespace sbx
