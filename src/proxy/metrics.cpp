/*
 * Builds one metrics record per worker and, for a scrape, adds them all into a fresh Totals.
 * Workers keep counting during the walk, so the result is no snapshot of one instant: fields read
 * later may include events that earlier ones missed.
 */
#include "proxy/metrics.h"

namespace tarnwell::proxy {

void HistogramTotals::Add(const metrics::Histogram& h) {
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += h.Bucket(i);
  // No observation count is kept; the exposition derives it from the buckets, so count and +Inf
  // agree even if this sum is an observation apart.
  sumNanos += h.SumNanos();
}

Metrics::Metrics(std::size_t workers) {
  workers_.reserve(workers);
  // Each record has its own allocation, so the pointers SetUpMetrics hands to workers and clients
  // don't depend on the vector's storage.
  for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<WorkerMetrics>());
}

Totals Metrics::Sum() const {
  Totals t;
  // Zero also marks a worker without exchanges, so such workers are skipped and agentUp stays
  // true. With times 0, 500 and 300, only the second worker's outcome counts.
  int64_t newest = 0;
  for (const auto& w : workers_) {
    for (std::size_t i = 0; i < t.backendHead.size(); ++i) t.backendHead[i].Add(w->backendHead[i]);
    t.requestBytes += w->requestBytes.Load();
    t.responseBytes += w->responseBytes.Load();
    t.inFlight += w->inFlight.Load();
    for (std::size_t i = 0; i < t.refused.size(); ++i) t.refused[i] += w->web.refused[i].Load();
    // A null source adds nothing to the idle count.
    if (w->agent.idleSource != nullptr)
      t.agentIdle += w->agent.idleSource->load(std::memory_order_relaxed);
    t.agentInUse += w->agent.inUse.Load();
    if (w->agent.pipelinedSource != nullptr)
      t.agentPipelined += w->agent.pipelinedSource->load(std::memory_order_relaxed);
    // Read before the outcome: a worker that just finished another exchange is seen with this
    // time or a newer one, and either outcome is a last one.
    if (const int64_t at = w->agent.lastExchange.Load(); at > newest) {
      newest = at;
      t.agentUp = w->agent.lastFailed.Load() == 0;
    }
    for (std::size_t i = 0; i < t.requests.size(); ++i) t.requests[i] += w->requests[i].Load();
    for (std::size_t i = 0; i < t.responses.size(); ++i) t.responses[i] += w->responses[i].Load();
    t.requestDuration.Add(w->requestDuration);
    for (std::size_t i = 0; i < t.agentExchange.size(); ++i)
      t.agentExchange[i].Add(w->agent.exchange[i]);
    t.agentErrors += w->agent.errors.Load();
    for (std::size_t i = 0; i < t.backendConnections.size(); ++i)
      t.backendConnections[i] += w->web.backendConnections[i].Load();
    for (std::size_t i = 0; i < t.backendErrors.size(); ++i)
      t.backendErrors[i] += w->backendErrors[i].Load();
    for (std::size_t i = 0; i < t.clientAborts.size(); ++i)
      t.clientAborts[i] += w->clientAborts[i].Load();
    t.clientConnections += w->web.clientConnections.Load();
    t.websocketTunnels += w->websocketTunnels.Load();
  }
  return t;
}

}  // namespace tarnwell::proxy
