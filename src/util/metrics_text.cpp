#include "util/metrics_text.h"

#include <string>

#include "util/http_response.h"
#include "util/version.h"

namespace {

// HELP texts escape backslash and line feed only.
std::string escapeHelp(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

// The value will stand between double quotes, so an unescaped quote would end it early and a raw
// line feed would split the sample line.
std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out;
}

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
    m_text.append("# HELP ").append(name).append(" ").append(escapeHelp(help)).append("\n");
    m_text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Leaves the line open after one space, as in `m{a="x",b="y"} `, for the caller to add the value
// and line feed. Without labels the braces are left out.
void MetricsText::startSample(std::string_view name, MetricLabels labels) {
    m_text.append(name);
    if (labels.size() > 0) {
        m_text.push_back('{');
        bool first = true;
        for (const auto& [label, value] : labels) {
            if (!first) m_text.push_back(',');
            first = false;
            m_text.append(label).append("=\"").append(escapeLabelValue(value)).append("\"");
        }
        m_text.push_back('}');
    }
    m_text.push_back(' ');
}

void MetricsText::sample(std::string_view name, MetricLabels labels, std::uint64_t value) {
    startSample(name, labels);
    m_text.append(std::to_string(value)).append("\n");
}

void MetricsText::sample(std::string_view name, MetricLabels labels, std::int64_t value) {
    startSample(name, labels);
    m_text.append(std::to_string(value)).append("\n");
}

void MetricsText::counter(std::string_view name, std::string_view help, std::uint64_t value) {
    family(name, "counter", help);
    sample(name, value);
}

void MetricsText::gauge(std::string_view name, std::string_view help, std::int64_t value) {
    family(name, "gauge", help);
    // The signed overload is taken here, so a negative figure keeps its sign.
    sample(name, {}, value);
}

std::string metricsResponse(const std::string& body) {
    return httpResponse("200 OK",
                        {{"Content-Type", std::string(kMetricsContentType)},
                         {"Content-Length", std::to_string(body.size())},
                         {"Connection", "close"}},
                        body);
}

namespace {

// A response whose body is the status's reason phrase alone.
std::string shortResponse(std::string_view status, std::string_view reason) {
    const std::string body = std::string(reason) + "\n";
    return httpResponse(std::string(status) + " " + std::string(reason),
                        {{"Content-Type", "text/plain; charset=utf-8"},
                         {"Content-Length", std::to_string(body.size())},
                         {"Connection", "close"}},
                        body);
}

}  // namespace

std::string notFoundResponse() { return shortResponse("404", "Not Found"); }

std::string forbiddenResponse() { return shortResponse("403", "Forbidden"); }

void appendServiceIdentity(MetricsText& metrics, std::string_view serviceName, std::int64_t startTime) {
    metrics.gauge("process_start_time_seconds", "Start time of the service's listening process since the epoch, in seconds.",
                  startTime);
    metrics.family("ukesud_build_info", "gauge", "The service's program version; the value is always 1.");
    // The explicit type picks the overload: a plain 1 would convert equally well to either integer
    // type and be ambiguous.
    metrics.sample("ukesud_build_info", {{"version", programVersion()}, {"service", serviceName}}, std::int64_t{1});
}
