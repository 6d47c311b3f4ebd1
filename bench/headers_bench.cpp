// Header handling against heads a client controls: a Connection header naming T tokens sent with
// F other fields must cost time linear in T + F, not T x F, or one request stalls every other
// connection of its worker.

#include <benchmark/benchmark.h>

#include <string>

#include "proxy/forwarder.h"
#include "web/http/headers.h"
#include "web/http/http.h"

namespace tarnwell::proxy {
namespace {

// `fields` fields a1..aN, and a Connection header naming `tokens` of them (a1..aT).
web::Headers HostileHead(int tokens, int fields) {
  web::Headers h;
  h.Add("Host", "example.com");
  for (int i = 1; i <= fields; ++i) h.Add("a" + std::to_string(i), "v");
  std::string list;
  for (int i = 1; i <= tokens; ++i) {
    if (i > 1) list.append(",");
    list.append("a" + std::to_string(i));
  }
  h.Add("Connection", list);
  return h;
}

void BM_RemoveHopByHop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const web::Headers head = HostileHead(n, n);
  for (auto _ : state) {
    state.PauseTiming();
    web::Headers h = head;
    state.ResumeTiming();
    RemoveHopByHop(h, true);
    benchmark::DoNotOptimize(h);
    state.PauseTiming();
    if (h.Size() != 1) state.SkipWithError("named fields were not removed");
    h = web::Headers();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_RemoveHopByHop)
    ->Arg(1000)
    ->Arg(20000)
    ->Arg(60000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The forwarder's path: copy the client's fields, then the whole rewrite.
void BM_CopyAndRewrite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  web::Request r;
  r.header = HostileHead(n, n);
  r.host = "example.com";
  r.remoteAddr = "192.0.2.7:41000";
  for (auto _ : state) {
    web::Headers out = r.header;
    RewriteForwardingHeaders(out, r, "proxy-host");
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_CopyAndRewrite)
    ->Arg(1000)
    ->Arg(20000)
    ->Arg(60000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// An ordinary browser request, for the cost on the common path.
void BM_CopyAndRewriteTypical(benchmark::State& state) {
  web::Request r;
  r.host = "www.example.com";
  r.remoteAddr = "192.0.2.7:41000";
  r.header.Add("Host", "www.example.com");
  r.header.Add("User-Agent",
               "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/124.0.0.0 Safari/537.36");
  r.header.Add("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  r.header.Add("Accept-Language", "en-GB,en;q=0.9");
  r.header.Add("Accept-Encoding", "gzip, deflate, br");
  r.header.Add("Cookie", "session=0123456789abcdef; theme=dark");
  r.header.Add("Connection", "keep-alive");
  r.header.Add("Via", "1.1 proxy (tarnwell)");
  for (auto _ : state) {
    web::Headers out = r.header;
    out.Del("Content-Length");
    RewriteForwardingHeaders(out, r, "proxy-host");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CopyAndRewriteTypical);

}  // namespace
}  // namespace tarnwell::proxy
