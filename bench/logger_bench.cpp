// The cost of logging: one plain-form line with three fields written to a sink, and an entry the
// level drops (which must neither format nor lock).

#include <benchmark/benchmark.h>

#include "log/logger.h"
#include "log/logger_formatter.h"

namespace {

using namespace tarnwell::logging;

class NullSink final : public Sink {
 public:
  std::optional<std::string> Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    // Counting what arrives gives one benchmark its throughput and lets another prove that nothing
    // was written.
    bytes += line.size();
    return std::nullopt;
  }
  std::size_t bytes = 0;
};

void BM_PlainLineThreeFields(benchmark::State& state) {
  // Declared before the logger that writes to it, so it is destroyed after it. Being local, its
  // count starts from zero on each run of the function.
  NullSink sink;
  auto logger = std::make_shared<Logger>(sink, kDebug, &formatter());
  const FieldLogger log(logger, {{"instance", std::string("web1")}});
  for (auto _ : state) {
    log.LogWith(kInfo, "trying to pass request to agent",
                {{"remaining_tries", int64_t{2}}, {"pool_conns", int64_t{30}}});
  }
  // The sink's count already covers all passes, so it is not multiplied by the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes));
}
BENCHMARK(BM_PlainLineThreeFields);

void BM_FormattedLine(benchmark::State& state) {
  NullSink sink;
  auto logger = std::make_shared<Logger>(sink, kDebug, &formatter());
  const FieldLogger log(logger, {{"instance", std::string("web1")}});
  const std::string error = "could not read from agent: EOF";
  for (auto _ : state) log.Errorf("[client] %s", error);
}
BENCHMARK(BM_FormattedLine);

// With the level at kInfo, both debug calls must be dropped, each in its own way: Debugf is called
// and left to discard the entry, while the LogWith call is skipped by its caller.
void BM_DroppedByLevel(benchmark::State& state) {
  NullSink sink;
  auto logger = std::make_shared<Logger>(sink, kInfo, &formatter());
  const FieldLogger log(logger, {{"instance", std::string("web1")}});
  const std::string error = "could not read from agent: EOF";
  for (auto _ : state) {
    log.Debugf("[client] %s", error);
    // Asking first avoids building the field list, which would otherwise be made as an argument
    // before LogWith could look at the level.
    if (log.Enabled(kDebug)) {
      log.LogWith(kDebug, "trying to pass request to agent",
                  {{"remaining_tries", int64_t{2}}, {"pool_conns", int64_t{30}}});
    }
  }
  if (sink.bytes != 0) state.SkipWithError("a dropped entry was written");
}
BENCHMARK(BM_DroppedByLevel);

}  // namespace
