// The launch plan: everything the process that becomes the engine does, decided
// in the connection's process before any fork. Building it looks up accounts and
// groups and formats every string and log line, in memory of the default
// resource (a connection process's arena); applying it only makes system calls on
// what was prepared, with no allocation and no account lookup.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/authenticate.h"
#include "config/config.h"
#include "engine/launch_settings.h"
#include "net/records.h"
#include "util/service_log.h"

// One step of the identity switch, taken in order. A step that fails writes its
// line to the service log and ends the process with status 255; the group calls
// fail that way only for the superuser, since an ordinary service simply keeps
// its own groups.
struct IdentityStep {
    enum class Kind {
        AccountGroups,  // setgroups(groups): the groups listed for an account
        SetGid,         // setgid(id)
        NamedGroups,    // setgroups(groups), fatal for anyone
        SetUid,         // setuid(id), and no way back to the superuser
        GroupsNotRoot,  // the process holds no group ID 0 (real, effective, saved, supplementary)
        UserNotRoot,    // the process holds no user ID 0 (real, effective, saved)
        Refuse,         // the identity cannot be had
    };
    Kind kind = Kind::Refuse;
    id_t id = 0;
    std::pmr::vector<gid_t> groups;
    std::pmr::string line;  // the log line, or its beginning when the system's error text follows
};
using IdentitySteps = std::pmr::vector<IdentityStep>;

struct LaunchPlan {
    LaunchPlan() = default;
    // argv and envp point into the plan's own strings: a plan moves, never copies.
    LaunchPlan(LaunchPlan&&) = default;
    LaunchPlan& operator=(LaunchPlan&&) = default;
    LaunchPlan(const LaunchPlan&) = delete;
    LaunchPlan& operator=(const LaunchPlan&) = delete;

    bool forkFirst = true;        // false with "*DontForkEngine": this process becomes the engine
    bool sleepAfterFork = false;  // "*SleepAfterFork" set: say so on standard error, then sleep
    unsigned sleepSeconds = 0;

    IdentitySteps identity;
    // The steps before this one were taken in the connection's process already
    // (the groups of a PAM login, which its session may add to).
    size_t identityTaken = 0;

    std::pmr::string executable;
    int engineSocket = -1;
    bool setMask = false;
    mode_t mask = 0;

    // The argument vector and environment in order. An environment entry that
    // carries the launch marker has room after it for the process ID.
    std::pmr::vector<std::pmr::string> arguments;
    std::pmr::vector<std::pmr::string> environment;
    std::pmr::vector<char*> argv;  // null-terminated, made by finish()
    std::pmr::vector<char*> envp;
    size_t markerEntry = kNoMarker;  // the environment entry holding the launch marker
    size_t markerEnd = 0;            // where its process ID goes
    static constexpr size_t kNoMarker = static_cast<size_t>(-1);

    // What the service log shows of the start, whole lines: the environment and
    // the argument vector (never the handed-on password nor the marker), and the
    // warning for an engine that cannot be executed.
    std::pmr::string logText;
    size_t environmentLogEnd = 0;  // where the environment's lines end in logText
    std::pmr::string notExecutableLine;

    // The engine's process once started (forked first); -1 before.
    pid_t enginePid = -1;

    void addArgument(std::string_view argument);
    // An argument made of `prefix` and a number ("-f=5").
    void addArgument(std::string_view prefix, long number);
    // `launchMarker`: the value is the marker, completed by markProcess.
    void addEnvironment(std::string_view name, std::string_view value, bool launchMarker);
    void logLine(std::string_view line);
    // Makes argv and envp once every string is in place.
    void finish();
    // Writes the process ID of the process that becomes the engine into the launch marker.
    void markProcess(pid_t pid);
};

// The plan for an accepted login. `verdict` names the account that the LogonUser
// identity takes; `engineSocket` is the connection's descriptor. The account
// book of `settings` is brought up to date first.
LaunchPlan planLaunch(LaunchSettings& settings, const tmnet_login_blk& login, const AuthVerdict& verdict,
                      eSSLRequest sslType, int engineSocket);

// The parts of the plan (engine/identity.cpp, engine/engine_args.cpp).
IdentitySteps planIdentity(const LaunchSettings& settings, const tmnet_login_blk& login, const AuthVerdict& verdict);
// The handed-on password: the typed one under Kesu-User, otherwise the launch marker without its process ID.
std::string_view handedOnPassword(const LaunchSettings& settings, const tmnet_login_blk& login);
void planEnvironment(LaunchPlan& plan, const LaunchSettings& settings, const tmnet_login_blk& login,
                     eSSLRequest sslType);
void planArguments(LaunchPlan& plan, const LaunchSettings& settings, const tmnet_login_blk& login, int engineSocket);
// Adds what a PAM session gives the engine after the service's own variables,
// which win a clash, and logs it with them.
void addSessionEnvironment(LaunchPlan& plan, const LaunchSettings& settings,
                           const std::vector<std::pair<std::string, std::string>>& session);

// Applying the plan, in the process that becomes the engine. It may share the
// connection process's memory until the exec (a vfork-style start), so these only
// make system calls on what was prepared: no allocation, no lookup, no log. What
// went wrong is returned, for the connection's process to log.

// Where taking on the identity stopped; `step` indexes the plan's steps.
struct IdentityFailure {
    enum class What {
        None,
        Step,           // the step's line
        StepWithError,  // the step's line and the system's text for `error`
        RootRegained,   // the superuser could be had back after setuid
    };
    int step = -1;
    What what = What::None;
    int error = 0;
    bool failed() const { return what != What::None; }
};

// Takes on the planned groups and user, the steps from `first` to before `end`,
// stopping at the first failure that must refuse the start (which ends the
// process with status 255).
IdentityFailure applyIdentity(const IdentitySteps& steps, size_t first = 0, size_t end = SIZE_MAX);
// Takes, in this process, the steps before the user's (the groups), and notes
// them taken so that the engine's process does not take them again.
IdentityFailure applyGroupsHere(LaunchPlan& plan);
// In the connection's process, once a PAM session may have added to the groups
// taken there: group 0 among them where the plan does not allow it.
IdentityFailure heldGroupsFailure(const LaunchPlan& plan);
// The service-log line of that failure.
std::string identityFailureLine(const IdentitySteps& steps, const IdentityFailure& failure);
// Fills in the launch marker with this process's ID and sets the planned mask;
// false when the engine is not executable for the now-current user.
bool prepareEngineProcess(LaunchPlan& plan);
// Lets only the standard streams and the connection reach the engine, clears
// the alarm and the signal mask, and executes it. Returns only when the exec
// failed, with the system's error.
int execEngine(const LaunchPlan& plan);
