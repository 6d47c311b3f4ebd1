#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "proxy/metrics.h"
#include "proxy/metrics_text.h"
#include "proxy/process_stats.h"

namespace tarnwell::proxy {
namespace {

// What one forwarded request adds when metrics are on: the decision's count, two clock reads and
// an observation for the request's time, its response class, and two agent exchanges timed the
// same way; a backend exchange timed to its head, the body bytes, the request in flight, and a
// client connection opened and closed.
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
    const metrics::GaugeHold inFlight(&w.inFlight);
    const auto sent = Clock::now();
    w.web.backendConnections[1].Add();
    w.CountBackendHead(BackendResult::kResponse, Clock::now() - sent);
    w.responseBytes.Add(64);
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

// Descriptors held open for the length of a benchmark, as a busy proxy holds its connections
// (the soft limit raised to the hard one when it is too low).
class OpenDescriptors {
 public:
  explicit OpenDescriptors(int64_t count) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    for (int64_t i = 0; i < count; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~OpenDescriptors() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t Size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// The process's own figures alone, and a whole scrape's work (sum, figures and text, as the
// metrics handler does it for 16 workers), with the process holding `range(0)` more descriptors.
void BM_ReadProcessStats(benchmark::State& state) {
  const OpenDescriptors held(state.range(0));
  if (held.Size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("open files");
  for (auto _ : state) benchmark::DoNotOptimize(ReadProcessStats());
}
BENCHMARK(BM_ReadProcessStats)->Arg(0)->Arg(5000);

// The count of open descriptors where the kernel does not give it (before Linux 6.2): one pass
// over /proc/self/fd.
void BM_ListDescriptors(benchmark::State& state) {
  const OpenDescriptors held(state.range(0));
  if (held.Size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("open files");
  for (auto _ : state) benchmark::DoNotOptimize(CountDirectoryEntries("/proc/self/fd"));
}
BENCHMARK(BM_ListDescriptors)->Arg(0)->Arg(5000);

void BM_Scrape(benchmark::State& state) {
  const OpenDescriptors held(state.range(0));
  if (held.Size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("open files");
  Metrics m(16);
  std::string body;
  for (auto _ : state) {
    body.clear();
    AppendExposition(body, m.Sum(), ReadProcessStats());
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_Scrape)->Arg(0)->Arg(5000);

}  // namespace
}  // namespace tarnwell::proxy
