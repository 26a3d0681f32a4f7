#include "daemon/metrics_page.h"

#include "util/metrics_text.h"

namespace {

// Relaxed order is enough because each figure stands alone and no other data is reached through
// it.
std::uint64_t read(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

constexpr Transport kTransportList[] = {Transport::Plain, Transport::Tls};
constexpr LoginRefusal kRefusalList[] = {LoginRefusal::Authentication, LoginRefusal::TlsRequired,
                                         LoginRefusal::LoginKindDisabled, LoginRefusal::EngineCap};
constexpr CapRefusal kCapList[] = {CapRefusal::GlobalCap, CapRefusal::PerSourceCap, CapRefusal::Penalty,
                                   CapRefusal::HeldCap, CapRefusal::Displaced};

}  // namespace

std::string loginServiceMetrics(const std::string& serviceName, const LoginCounter& logins) {
    const ServiceTotals& totals = logins.totals();
    MetricsText metrics;

    metrics.family("ukesud_logins_accepted_total", "counter", "Logins accepted, by the connection's transport.");
    for (Transport t : kTransportList)
        metrics.sample("ukesud_logins_accepted_total", {{"transport", transportName(t)}},
                       read(totals.accepted[static_cast<unsigned>(t)]));

    metrics.family("ukesud_logins_refused_total", "counter",
                   "Login blocks refused, by reason and by the connection's transport.");
    for (LoginRefusal r : kRefusalList)
        for (Transport t : kTransportList)
            metrics.sample("ukesud_logins_refused_total", {{"reason", loginRefusalName(r)}, {"transport", transportName(t)}},
                           read(totals.refused[static_cast<unsigned>(r)][static_cast<unsigned>(t)]));

    metrics.family("ukesud_connections_refused_total", "counter",
                   "Connections the listener closed before their login, by the cap that refused them.");
    for (CapRefusal c : kCapList)
        metrics.sample("ukesud_connections_refused_total", {{"reason", capRefusalName(c)}},
                       read(totals.capRefused[static_cast<unsigned>(c)]));

    metrics.gauge("ukesud_login_phase_connections", "Connection processes that have not yet passed their login.",
                  totals.loginPhase.load(std::memory_order_relaxed));
    metrics.gauge("ukesud_held_connections", "Connections the listener holds, without a process, until their first byte.",
                  totals.held.load(std::memory_order_relaxed));
    metrics.counter("ukesud_silent_connections_closed_total",
                    "Connections the listener closed for sending nothing within the handshake time.",
                    read(totals.silentClosed));
    metrics.counter("ukesud_penalty_charges_not_kept_total",
                    "Penalty charges dropped because every place of the penalty table held a refused source.",
                    read(totals.penaltiesNotKept));
    metrics.gauge("ukesud_engines_running", "Engines started by the service that are still running.",
                  totals.enginesRunning.load(std::memory_order_relaxed));
    metrics.counter("ukesud_engine_start_failures_total", "Accepted logins whose engine could not be started.",
                    read(totals.engineStartFailures));
    appendServiceIdentity(metrics, serviceName, static_cast<std::int64_t>(totals.startTime));
    return metrics.text();
}
