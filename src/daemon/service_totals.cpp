#include "daemon/service_totals.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "util/login_path.h"

namespace {

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t read(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

LoginCounter::~LoginCounter() {
    if (m_shared == nullptr) return;
    m_shared->~ServiceTotals();
    // Unmapping what mmap gave cannot fail; the process ends soon after anyway.
    (void)::munmap(m_shared, sizeof(ServiceTotals));
}

void LoginCounter::share() {
    if (m_shared == nullptr) {
        void* mem = ::mmap(nullptr, sizeof(ServiceTotals), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // On failure m_totals stays on m_local. Counts made before this call are not carried into
        // the new mapping.
        if (mem != MAP_FAILED) m_totals = m_shared = new (mem) ServiceTotals();
    }
    m_totals->listenerPid = ::getpid();
    m_totals->startTime = std::time(nullptr);
}

LOGIN_PATH void LoginCounter::accept(Transport transport) { bump(m_totals->accepted[static_cast<unsigned>(transport)]); }

LOGIN_PATH void LoginCounter::refuse(LoginRefusal reason, Transport transport) {
    bump(m_totals->refused[static_cast<unsigned>(reason)][static_cast<unsigned>(transport)]);
}

LOGIN_PATH void LoginCounter::engineStartFailed() { bump(m_totals->engineStartFailures); }

void LoginCounter::capRefused(CapRefusal reason) { bump(m_totals->capRefused[static_cast<unsigned>(reason)]); }

std::uint64_t LoginCounter::served() const {
    std::uint64_t sum = 0;
    for (const auto& counter : m_totals->accepted) sum += read(counter);
    return sum;
}

std::uint64_t LoginCounter::rejected() const {
    std::uint64_t sum = 0;
    // One row, both transports: refusals for missing TLS or a disabled login kind are not part of
    // this sum.
    for (const auto& counter : m_totals->refused[static_cast<unsigned>(LoginRefusal::Authentication)]) sum += read(counter);
    return sum;
}

const char* transportName(Transport transport) { return transport == Transport::Tls ? "tls" : "plain"; }

const char* loginRefusalName(LoginRefusal reason) {
    switch (reason) {
        case LoginRefusal::Authentication: return "authentication";
        case LoginRefusal::TlsRequired: return "tls_required";
        case LoginRefusal::LoginKindDisabled: return "login_kind_disabled";
        case LoginRefusal::EngineCap: return "engine_cap";
    }
    return "unknown";
}

const char* capRefusalName(CapRefusal reason) {
    switch (reason) {
        case CapRefusal::GlobalCap: return "global_cap";
        case CapRefusal::PerSourceCap: return "per_source_cap";
        case CapRefusal::Penalty: return "penalty";
        case CapRefusal::HeldCap: return "held_cap";
        case CapRefusal::Displaced: return "displaced";
    }
    return "unknown";
}
