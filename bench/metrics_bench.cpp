#include <benchmark/benchmark.h>

#include <chrono>

#include "proxy/metrics.h"

namespace tarnwell::proxy {
namespace {

// What one forwarded request adds when metrics are on: the decision's count, two clock reads and
// an observation for the request's time, its response class, and two agent exchanges timed the
// same way; a backend exchange and a client connection opened and closed.
void BM_CountOneRequest(benchmark::State& state) {
  Metrics m(1);
  WorkerMetrics& w = m.Worker(0);
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto started = Clock::now();
    w.web.clientConnections.Add(1);
    const auto asked = Clock::now();
    w.agent.CountExchange(AgentCommand::kGet, Clock::now() - asked, false);
    w.CountRequest(Outcome::kNoMatch);
    w.web.backendConnections[1].Add();
    w.requestDuration.Observe(Clock::now() - started);
    w.CountResponse(200);
    const auto reported = Clock::now();
    w.agent.CountExchange(AgentCommand::kLog, Clock::now() - reported, false);
    w.web.clientConnections.Add(-1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CountOneRequest);

// One observation alone, on a duration that falls in a middle bucket.
void BM_HistogramObserve(benchmark::State& state) {
  metrics::Histogram h;
  std::chrono::nanoseconds d = std::chrono::milliseconds(7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(d);  // not known to the compiler: the bucket is searched every time
    h.Observe(d);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HistogramObserve);

// A scrape's sum over 16 workers (the exposition's text comes on top).
void BM_SumSixteenWorkers(benchmark::State& state) {
  Metrics m(16);
  for (auto _ : state) benchmark::DoNotOptimize(m.Sum());
}
BENCHMARK(BM_SumSixteenWorkers);

}  // namespace
}  // namespace tarnwell::proxy
