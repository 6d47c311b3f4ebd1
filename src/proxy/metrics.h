#pragma once

// The proxy's metrics: one record per worker, written only by that worker's thread (the request
// handlers, the agent client, the forwarder and websocket tunnel, and through `web` the server
// and the backend transport), and summed on demand by a scrape on another thread. Label sets are
// fixed arrays indexed by enum: counting is an index and a store, with no lookup. The records are
// made at start-up, before the workers run, and live until the process ends.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/metrics.h"
#include "web/http/web_metrics.h"

namespace tarnwell::proxy {

// What redirectionMiddleware made of a request; the names are the Tarnwell-Status values.
enum class Outcome : uint8_t { kMatch, kGone, kNoMatch, kPassthrough, kUnavailable };
inline constexpr std::array<std::string_view, 5> kOutcomeNames = {"match", "gone", "no-match",
                                                                  "passthrough", "unavailable"};
inline constexpr std::string_view OutcomeName(Outcome o) {
  return kOutcomeNames[static_cast<std::size_t>(o)];
}

// The agent exchanges, by command.
enum class AgentCommand : uint8_t { kGet, kLog };
inline constexpr std::array<std::string_view, 2> kAgentCommandNames = {"GET", "LOG"};

// The answers the forwarder makes itself when the backend exchange fails.
inline constexpr std::array<int, 3> kBackendErrorStatuses = {502, 504, 500};
inline constexpr std::array<std::string_view, 3> kBackendErrorStatusNames = {"502", "504", "500"};

// The statuses a request counts as when its client ended it before its response was complete:
// it went away (or stopped taking the response), or its request body stopped coming.
inline constexpr std::array<int, 2> kClientAbortStatuses = {499, 408};
inline constexpr std::array<std::string_view, 2> kClientAbortStatusNames = {"499", "408"};

// How a backend exchange ended, for the time to its head: a head came, the exchange failed (the
// proxy answered 502 or 500), or it ran out of time (504).
enum class BackendResult : uint8_t { kResponse, kError, kTimeout };
inline constexpr std::array<std::string_view, 3> kBackendResultNames = {"response", "error",
                                                                        "timeout"};

// What the agent client of one worker counts.
struct AgentMetrics {
  std::array<metrics::Histogram, 2> exchange;  // by AgentCommand, errors included
  metrics::Counter errors;                     // exchanges that ended in an error
  // The worker's agent connections taken by an exchange, and its pool's count of idle ones (null:
  // none), which the pool keeps up to date whatever closes them.
  metrics::Gauge inUse;
  const std::atomic<int64_t>* idleSource = nullptr;
  // The worker's pipelined connections (agent.pipeline), which the pipeline holds for good: they
  // are neither idle in the pool nor taken by one exchange. Null: no pipeline.
  const std::atomic<int64_t>* pipelinedSource = nullptr;
  // When this worker's last exchange ended (steady clock, ns; 0: none yet) and whether it failed.
  metrics::SingleWriterValue<int64_t> lastExchange;
  metrics::SingleWriterValue<int64_t> lastFailed;

  void CountExchange(AgentCommand c, std::chrono::nanoseconds d, bool failed) {
    exchange[static_cast<std::size_t>(c)].Observe(d);
    if (failed) errors.Add();
    lastFailed.Set(failed ? 1 : 0);
    lastExchange.Set(std::chrono::steady_clock::now().time_since_epoch().count());
  }
};

// One worker's counts, in cache lines of its own so that two workers never write one line.
struct alignas(64) WorkerMetrics {
  web::WebMetrics web;
  AgentMetrics agent;
  std::array<metrics::Counter, 5> requests;   // by Outcome
  std::array<metrics::Counter, 5> responses;  // by status class: [0] 1xx ... [4] 5xx
  metrics::Histogram requestDuration;
  std::array<metrics::Counter, 3> backendErrors;  // by kBackendErrorStatuses
  std::array<metrics::Counter, 2> clientAborts;   // by kClientAbortStatuses
  metrics::Gauge websocketTunnels;
  std::array<metrics::Histogram, 3>
      backendHead;  // by BackendResult: request sent to head or failure
  metrics::Counter requestBytes, responseBytes;  // body bytes read from and written to clients
  metrics::Gauge inFlight;                       // requests in the handlers now

  void CountBackendHead(BackendResult r, std::chrono::nanoseconds d) {
    backendHead[static_cast<std::size_t>(r)].Observe(d);
  }
  void CountRequest(Outcome o) { requests[static_cast<std::size_t>(o)].Add(); }
  void CountResponse(int status) {
    if (status >= 100 && status <= 599) responses[static_cast<std::size_t>(status / 100 - 1)].Add();
  }
  void CountBackendError(int status) {
    for (std::size_t i = 0; i < kBackendErrorStatuses.size(); ++i)
      if (kBackendErrorStatuses[i] == status) backendErrors[i].Add();
  }
  void CountClientAbort(int status) {
    for (std::size_t i = 0; i < kClientAbortStatuses.size(); ++i)
      if (kClientAbortStatuses[i] == status) clientAborts[i].Add();
  }
};

// A histogram summed over the workers: counts per bucket (not cumulative) and the sum.
struct HistogramTotals {
  std::array<uint64_t, metrics::Histogram::kBuckets> buckets{};
  uint64_t sumNanos = 0;
  void Add(const metrics::Histogram& h);
};

// Every worker's counts added up, at one scrape.
struct Totals {
  std::array<uint64_t, 5> requests{};
  std::array<uint64_t, 5> responses{};
  HistogramTotals requestDuration;
  std::array<HistogramTotals, 2> agentExchange;
  uint64_t agentErrors = 0;
  std::array<uint64_t, 2> backendConnections{};  // [0] dialled, [1] reused
  std::array<uint64_t, 3> backendErrors{};
  std::array<uint64_t, 2> clientAborts{};
  int64_t clientConnections = 0;
  int64_t websocketTunnels = 0;
  std::array<HistogramTotals, 3> backendHead;
  uint64_t requestBytes = 0, responseBytes = 0;
  int64_t inFlight = 0;
  std::array<uint64_t, 6> refused{};
  int64_t agentIdle = 0, agentInUse = 0, agentPipelined = 0;
  // Whether the last agent exchange of the process succeeded (the newest of the workers' last
  // ones); true before any.
  bool agentUp = true;
};

// The process's own figures beside the workers' sums, read at each scrape.
struct ProcessFigures {
  std::string_view version;
  uint64_t logDropped = 0;     // application and default log entries
  uint64_t accessDropped = 0;  // access log lines
};

// The records of every worker. Worker(i) is for worker i's thread alone; Sum may run on any
// thread at any time.
class Metrics {
 public:
  explicit Metrics(std::size_t workers);
  std::size_t Workers() const { return workers_.size(); }
  WorkerMetrics& Worker(std::size_t i) { return *workers_[i]; }
  Totals Sum() const;

 private:
  std::vector<std::unique_ptr<WorkerMetrics>> workers_;
};

}  // namespace tarnwell::proxy
