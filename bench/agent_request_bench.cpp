/*
 * Times both directions of the agent's line protocol: building a request line from a filled
 * record, and parsing answer lines. The decoder cases parse one fixed line repeatedly, covering a
 * JSON record, a JSON null and the bar-separated form, so their costs can be compared. Inputs are
 * built before each timed loop.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/agent_request.h"

namespace tarnwell::protocol {
namespace {

// A typical browser request: mostly plain ASCII with a few characters that need escaping.
void BM_EncodeRedirectionRequest(benchmark::State& state) {
  RedirectionRequest r;
  r.Host = "www.example.com";
  r.RequestURI = "/catalogue/items?id=42&sort=price&page=3";
  r.UserAgent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/124.0.0.0 Safari/537.36";
  r.Referer = "https://www.example.com/catalogue/?q=caf\xC3\xA9";
  r.Scheme = "https";
  std::string line;
  for (auto _ : state) {
    // Emptying the string keeps its capacity, so once the first pass has grown it, later passes
    // measure encoding rather than allocation.
    line.clear();
    AppendRequestLine(line, r);
    benchmark::DoNotOptimize(line.data());
    benchmark::ClobberMemory();
  }
  // The last line's size stands for all passes, since they encode the same record.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_EncodeRedirectionRequest);

void BM_DecodeJsonRedirect(benchmark::State& state) {
  const std::string line =
      R"({"status_code":301,"location":"https://www.example.com/catalogue/new?id=42"})"
      "\n";
  for (auto _ : state) {
    AgentResult r = DecodeAnswerLine(line);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeJsonRedirect);

void BM_DecodeNull(benchmark::State& state) {
  const std::string line = "null\n";
  for (auto _ : state) {
    AgentResult r = DecodeAnswerLine(line);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeNull);

void BM_DecodeLegacyRedirect(benchmark::State& state) {
  const std::string line = "301|https://www.example.com/catalogue/new?id=42\n";
  for (auto _ : state) {
    AgentResult r = DecodeAnswerLine(line);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeLegacyRedirect);

}  // namespace
}  // namespace tarnwell::protocol
