#include "proxy/metrics.h"

namespace tarnwell::proxy {

void HistogramTotals::Add(const metrics::Histogram& h) {
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += h.Bucket(i);
  sumNanos += h.SumNanos();
}

Metrics::Metrics(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<WorkerMetrics>());
}

Totals Metrics::Sum() const {
  Totals t;
  for (const auto& w : workers_) {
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
