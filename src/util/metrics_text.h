// Figures in the Prometheus text exposition format (version 0.0.4), and the HTTP
// response that carries them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds the exposition: every family opens with its HELP and TYPE lines, then
// its samples. Names and label names are the program's own; label values and
// help texts are escaped as the format asks.
class MetricsText {
public:
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, MetricLabels labels, std::uint64_t value);
    void sample(std::string_view name, MetricLabels labels, std::int64_t value);
    void sample(std::string_view name, std::uint64_t value) { sample(name, {}, value); }

    // A counter or gauge family of one unlabelled sample.
    void counter(std::string_view name, std::string_view help, std::uint64_t value);
    void gauge(std::string_view name, std::string_view help, std::int64_t value);

    const std::string& text() const { return m_text; }

private:
    void startSample(std::string_view name, MetricLabels labels);
    std::string m_text;
};

// Label value escaping: backslash, double quote and line feed.
std::string escapeLabelValue(std::string_view value);

// A whole HTTP/1.0 response with the exposition as its body; the connection
// closes after it.
std::string metricsResponse(const std::string& body);

// A short HTTP/1.0 "404 Not Found" for a path a service does not serve.
std::string notFoundResponse();

// A short HTTP/1.0 "403 Forbidden" for a viewer the service does not show its page or figures.
std::string forbiddenResponse();

// The families every service offers: its start time (seconds since the epoch)
// and its build, with the program's version and the service's name as labels.
void appendServiceIdentity(MetricsText& metrics, std::string_view serviceName, std::int64_t startTime);
