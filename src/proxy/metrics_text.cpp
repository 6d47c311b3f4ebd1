// A writer of our own rather than prometheus-cpp's TextSerializer: the Debian development package
// of the library brings its push and pull parts with civetweb, libcurl and OpenSSL development
// files into the build, and a runtime library into the package, for what is a few dozen lines
// here. The format is small and fixed: names and label values are ours (no escaping needed, none
// done), numbers are integers or shortest fixed-point decimals, and the histograms' buckets are
// made cumulative here. `promtool check metrics` checks the output in the integration test.

#include "proxy/metrics_text.h"

#include <charconv>
#include <type_traits>

namespace tarnwell::proxy {
namespace {

// Integers as they are; doubles in fixed-point, the fewest digits that read back as the same value
// ("0.0005", "2.5", "10").
template <class V>
void AppendValue(std::string& out, V v) {
  char buf[400];
  std::to_chars_result r;
  if constexpr (std::is_floating_point_v<V>) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  out.append(buf, r.ptr);
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).push_back(' ');
  out.append(help).append("\n# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

// `name{label="value"} v` (no braces when `label` is empty).
template <class V>
void Sample(std::string& out, std::string_view name, V v, std::string_view label = {},
            std::string_view value = {}) {
  out.append(name);
  if (!label.empty()) {
    out.push_back('{');
    out.append(label).append("=\"").append(value).append("\"}");
  }
  out.push_back(' ');
  AppendValue(out, v);
  out.push_back('\n');
}

// The buckets of one histogram series, cumulative, `+Inf` last, then its sum and count. `label`
// and `value` name the series within its family (empty: the only one).
void HistogramSamples(std::string& out, std::string_view name, const HistogramTotals& h,
                      std::string_view label = {}, std::string_view value = {}) {
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i];
    out.append(name).append("_bucket{");
    if (!label.empty()) out.append(label).append("=\"").append(value).append("\",");
    out.append("le=\"");
    if (i < metrics::kDurationBounds.size()) {
      AppendValue(out, metrics::kDurationBounds[i]);
    } else {
      out.append("+Inf");
    }
    out.append("\"} ");
    AppendValue(out, cumulative);
    out.push_back('\n');
  }
  Sample(out, std::string(name) + "_sum", static_cast<double>(h.sumNanos) / 1e9, label, value);
  Sample(out, std::string(name) + "_count", cumulative, label, value);
}

// A family of one sample without labels.
template <class V>
void Single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            V v) {
  Family(out, name, type, help);
  Sample(out, name, v);
}

// A counter family with one sample per label value: values[i] under names[i].
template <std::size_t N>
void Labelled(std::string& out, std::string_view name, std::string_view help,
              std::string_view label, const std::array<uint64_t, N>& values,
              const std::array<std::string_view, N>& names) {
  Family(out, name, "counter", help);
  for (std::size_t i = 0; i < N; ++i) Sample(out, name, values[i], label, names[i]);
}

constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

void AppendExposition(std::string& out, const Totals& t, const ProcessStats& p,
                      const ProcessFigures& f) {
  // The version is ours (the project's version at build time): no escaping needed.
  Family(out, "tarnwell_build_info", "gauge", "Always 1; the version of the running program.");
  Sample(out, "tarnwell_build_info", 1, "version", f.version.empty() ? "unknown" : f.version);

  Labelled(out, "tarnwell_requests_total",
           "Requests by the decision on them (the Tarnwell-Status values).", "outcome", t.requests,
           kOutcomeNames);
  Labelled(out, "tarnwell_responses_total",
           "Responses to requests, by the class of the status written to the client.", "code",
           t.responses, kStatusClasses);

  Family(out, "tarnwell_request_duration_seconds", "histogram",
         "Time from a request's head read to the end of its response.");
  HistogramSamples(out, "tarnwell_request_duration_seconds", t.requestDuration);

  Family(out, "tarnwell_agent_exchange_duration_seconds", "histogram",
         "Time of one question to the agent, retries included, by command.");
  for (std::size_t i = 0; i < t.agentExchange.size(); ++i)
    HistogramSamples(out, "tarnwell_agent_exchange_duration_seconds", t.agentExchange[i], "command",
                     kAgentCommandNames[i]);

  Single(out, "tarnwell_agent_errors_total", "counter",
         "Questions to the agent that ended in an error.", t.agentErrors);

  Single(out, "tarnwell_agent_up", "gauge",
         "1 when the last question to the agent was answered (or none was asked yet), else 0.",
         t.agentUp ? 1 : 0);

  Family(out, "tarnwell_agent_connections", "gauge",
         "Connections to the agent: idle in the pools, in use by an exchange, or held by the "
         "pipelined exchanges.");
  Sample(out, "tarnwell_agent_connections", t.agentIdle, "state", "idle");
  Sample(out, "tarnwell_agent_connections", t.agentInUse, "state", "in_use");
  Sample(out, "tarnwell_agent_connections", t.agentPipelined, "state", "pipelined");

  Family(out, "tarnwell_backend_exchanges_total", "counter",
         "Backend exchanges, by whether their connection was taken from the idle pool.");
  Sample(out, "tarnwell_backend_exchanges_total", t.backendConnections[0], "reused", "false");
  Sample(out, "tarnwell_backend_exchanges_total", t.backendConnections[1], "reused", "true");

  Family(out, "tarnwell_backend_head_duration_seconds", "histogram",
         "Time from a request sent to the backend to its response head, or to the failure, by "
         "result.");
  for (std::size_t i = 0; i < t.backendHead.size(); ++i)
    HistogramSamples(out, "tarnwell_backend_head_duration_seconds", t.backendHead[i], "result",
                     kBackendResultNames[i]);

  Labelled(out, "tarnwell_backend_errors_total",
           "Answers the proxy made itself because the backend exchange failed, by status code.",
           "code", t.backendErrors, kBackendErrorStatusNames);
  Labelled(out, "tarnwell_client_aborts_total",
           "Requests the client ended before their response was complete, by the status code "
           "reported: 499 it went away, 408 its request body stopped coming.",
           "code", t.clientAborts, kClientAbortStatusNames);
  Labelled(out, "tarnwell_refused_requests_total",
           "Requests the server refused before any handler, by the status code of its answer.",
           "code", t.refused, web::kRefusedStatusNames);

  Single(out, "tarnwell_requests_in_flight", "gauge",
         "Requests in the handlers now (websocket tunnels included).", t.inFlight);
  Single(out, "tarnwell_request_body_bytes_total", "counter",
         "Request body bytes read from clients.", t.requestBytes);
  Single(out, "tarnwell_response_body_bytes_total", "counter",
         "Response body bytes written to clients.", t.responseBytes);

  Family(out, "tarnwell_log_entries_dropped_total", "counter",
         "Log entries and access log lines dropped because the log writer's queue was full.");
  Sample(out, "tarnwell_log_entries_dropped_total", f.logDropped, "log", "application");
  Sample(out, "tarnwell_log_entries_dropped_total", f.accessDropped, "log", "access");

  Single(out, "tarnwell_client_connections", "gauge", "Client connections open now.",
         t.clientConnections);
  Single(out, "tarnwell_websocket_tunnels", "gauge", "Websocket tunnels open now.",
         t.websocketTunnels);

  Single(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.", p.cpuSeconds);
  Single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         p.residentBytes);
  Single(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
         p.virtualBytes);
  Single(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.", p.startTimeSeconds);
  // A figure that could not be read is left out rather than given a made-up value.
  if (p.openFds >= 0)
    Single(out, "process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  if (p.maxFds >= 0)
    Single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
}

}  // namespace tarnwell::proxy
