/*
 * Renders a log monitor's current figures as one metrics text: the client count comes from the
 * caller, the audit figures are read from the sink, and the service identity is appended last.
 */
#include "logmon/lm_metrics.h"

#include "util/metrics_text.h"

std::string logMonitorMetrics(std::string_view serviceName, std::int64_t startTime, std::uint64_t clients,
                              const lmLogSink& sink) {
    MetricsText metrics;
    metrics.gauge("ukesud_logmon_clients", "Log clients connected.", static_cast<std::int64_t>(clients));
    metrics.counter("ukesud_logmon_events_written_total", "Audit events written to an audit file.",
                    sink.eventsWritten());
    // A gauge, since the held queue shrinks again once its events are written or, at shutdown,
    // counted as lost. Events still in the sink's write buffer show up neither here nor as
    // written.
    metrics.gauge("ukesud_logmon_events_held", "Audit events held in memory until they can be written.",
                  static_cast<std::int64_t>(sink.heldEvents()));
    metrics.counter("ukesud_logmon_bytes_written_total", "Bytes written to audit files.", sink.bytesWritten());
    metrics.counter("ukesud_logmon_rotations_total", "Moves from one audit file to the next.", sink.rotations());
    metrics.counter("ukesud_logmon_write_errors_total", "Writes to an audit file that failed.", sink.writeErrors());
    metrics.counter("ukesud_logmon_events_lost_total", "Audit events dropped without reaching an audit file.",
                    sink.lostEvents());
    appendServiceIdentity(metrics, serviceName, startTime);
    return metrics.text();
}
