// The figures of a login service, shared by the listener and all its connection processes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// How a login's connection was carried.
enum class Transport : unsigned { Plain, Tls };
inline constexpr size_t kTransports = 2;

// Why a login block was refused. Authentication refusals all read the same to a
// client (an unknown user, a wrong password, an expired account), so they are
// one reason here too.
enum class LoginRefusal : unsigned {
    Authentication,    // the configured method refused the user or password
    TlsRequired,       // a login in plain on a service that requires TLS
    LoginKindDisabled, // the service takes no logins of that kind (FMS, ODBC, interactive)
    EngineCap,         // as many engines run as the caps allow (for the client's source, or in all)
};
inline constexpr size_t kLoginRefusals = 4;

// Why the listener closed a connection before any login was read.
enum class CapRefusal : unsigned {
    GlobalCap,     // too many connections in their login phase
    PerSourceCap,  // too many from one client address
    Penalty,       // the client address is being made to wait after failed logins
    HeldCap,       // as many connections held before their first byte as may be
    Displaced,     // in its login, ended for a source with fewer: its own held the most at the full count
};
inline constexpr size_t kCapRefusals = 5;

// Lives in an anonymous shared mapping made before the first connection
// process is forked, so every process counts into the same figures.
struct ServiceTotals {
    std::atomic<std::uint64_t> accepted[kTransports] = {};
    std::atomic<std::uint64_t> refused[kLoginRefusals][kTransports] = {};
    std::atomic<std::uint64_t> engineStartFailures{0};
    // Written by the listener: connections it closed before their login, by cap.
    std::atomic<std::uint64_t> capRefused[kCapRefusals] = {};
    // Written by the listener: connection processes not yet past their login,
    // connections held before their first byte, engines running, and the
    // connections it closed for saying nothing within the handshake time.
    std::atomic<std::int64_t> loginPhase{0};
    std::atomic<std::int64_t> held{0};
    std::atomic<std::int64_t> enginesRunning{0};
    std::atomic<std::uint64_t> silentClosed{0};
    // Written by the listener: penalty charges the full table had no place for.
    std::atomic<std::uint64_t> penaltiesNotKept{0};
    // Set by the listener before the first fork, read-only afterwards.
    pid_t listenerPid = 0;
    std::time_t startTime = 0;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "totals shared between processes need lock-free atomics");

// The service's figures as the status page and the metrics show them.
class LoginCounter {
public:
    LoginCounter() = default;
    ~LoginCounter();
    LoginCounter(const LoginCounter&) = delete;
    LoginCounter& operator=(const LoginCounter&) = delete;

    // From now on counts into memory shared with every process forked later, and
    // records the calling process as the listener, started now. Without such
    // memory each process keeps its own figures.
    void share();

    void accept(Transport transport);
    void refuse(LoginRefusal reason, Transport transport);
    void engineStartFailed();
    void capRefused(CapRefusal reason);

    // Logins accepted, and logins that authentication refused (the status page's two counts).
    std::uint64_t served() const;
    std::uint64_t rejected() const;

    // Every figure, for reading (and for the listener's own counts).
    ServiceTotals& totals() { return *m_totals; }
    const ServiceTotals& totals() const { return *m_totals; }

private:
    ServiceTotals m_local;
    ServiceTotals* m_shared = nullptr;
    ServiceTotals* m_totals = &m_local;
};

// Text for a label value: "plain"/"tls", "authentication", "global_cap", ...
const char* transportName(Transport transport);
const char* loginRefusalName(LoginRefusal reason);
const char* capRefusalName(CapRefusal reason);
