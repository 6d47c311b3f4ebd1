#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "agent/rules.h"

namespace tarnwell::agent {
namespace {

constexpr int kRules = 10000;
constexpr int kRequests = 1024;

enum Shape {
  kExact,           // "/page/N"
  kPrefix,          // "/section/N/"
  kRegex,           // "/blog/N/(\d+)/([a-z-]+)": a distinct literal beginning per rule
  kRegexNoLiteral,  // "/(\d+)/item-N/([a-z]+)": all rules share the beginning "/"
  kMixed,           // a third of each of the first three, interleaved
};

RuleDefinition MakeRule(Shape shape, int i) {
  RuleDefinition s;
  const std::string n = std::to_string(i);
  s.status = 301;
  switch (shape == kMixed ? static_cast<Shape>(i % 3) : shape) {
    case kExact:
      s.kind = MatchKind::kPath;
      s.pattern = "/page/" + n;
      s.to = "/new/" + n;
      break;
    case kPrefix:
      s.kind = MatchKind::kPrefix;
      s.pattern = "/section/" + n + "/";
      s.to = "/s/" + n + "/";
      break;
    case kRegex:
      s.kind = MatchKind::kRegex;
      s.pattern = "/blog/" + n + R"(/(\d+)/([a-z-]+))";
      s.to = "/posts/" + n + "/$1/$2";
      break;
    default:
      s.kind = MatchKind::kRegex;
      s.pattern = R"(/(\d+)/item-)" + n + "/([a-z]+)";
      s.to = "/i/$1/" + n + "/$2";
  }
  return s;
}

// A request path that the rule `i` of `shape` matches.
std::string HitPath(Shape shape, int i) {
  const std::string n = std::to_string(i);
  switch (shape == kMixed ? static_cast<Shape>(i % 3) : shape) {
    case kExact:
      return "/page/" + n + "?utm_source=mail";
    case kPrefix:
      return "/section/" + n + "/article/some-title";
    case kRegex:
      return "/blog/" + n + "/2024/some-title";
    default:
      return "/42/item-" + n + "/red";
  }
}

// Runs lookups over `kRequests` request targets spread over the whole list of rules.
void RunLookups(benchmark::State& state, Shape shape, bool hit) {
  std::vector<RuleDefinition> defs;
  for (int i = 0; i < kRules; ++i) defs.push_back(MakeRule(shape, i));
  const auto built = RuleSet::Build(std::move(defs));
  if (!built) {
    state.SkipWithError(built.error().message.c_str());
    return;
  }
  std::mt19937 rng(7);
  std::vector<std::string> targets;
  for (int i = 0; i < kRequests; ++i) {
    std::string path = HitPath(shape, static_cast<int>(rng() % kRules));
    // A miss that shares most of a rule's text, the hardest kind of miss for every index.
    if (!hit) path.insert(path.find('/', 1) + 1, "x");
    targets.push_back(std::move(path));
  }
  RuleSet::Scratch scratch;
  std::string location;
  std::size_t next = 0;
  int64_t matched = 0;
  for (auto _ : state) {
    location.clear();
    const int status =
        (*built)->Match(RequestView{"www.example.com", targets[next], "https"}, location, scratch);
    matched += status != 0;
    benchmark::DoNotOptimize(location.data());
    next = (next + 1) % targets.size();
  }
  if (matched != (hit ? state.iterations() : 0)) state.SkipWithError("unexpected match result");
}

void BM_AgentRules_Exact(benchmark::State& state) { RunLookups(state, kExact, state.range(0)); }
void BM_AgentRules_Prefix(benchmark::State& state) { RunLookups(state, kPrefix, state.range(0)); }
void BM_AgentRules_Regex(benchmark::State& state) { RunLookups(state, kRegex, state.range(0)); }
void BM_AgentRules_RegexNoLiteral(benchmark::State& state) {
  RunLookups(state, kRegexNoLiteral, state.range(0));
}
void BM_AgentRules_Mixed(benchmark::State& state) { RunLookups(state, kMixed, state.range(0)); }

// Argument: 1 for lookups that match a rule, 0 for lookups that match none.
BENCHMARK(BM_AgentRules_Exact)->ArgName("hit")->Arg(1)->Arg(0);
BENCHMARK(BM_AgentRules_Prefix)->ArgName("hit")->Arg(1)->Arg(0);
BENCHMARK(BM_AgentRules_Regex)->ArgName("hit")->Arg(1)->Arg(0);
BENCHMARK(BM_AgentRules_RegexNoLiteral)->ArgName("hit")->Arg(1)->Arg(0);
BENCHMARK(BM_AgentRules_Mixed)->ArgName("hit")->Arg(1)->Arg(0);

// Building the rules (regex compilation included), as a start or a reload does.
void BM_AgentRules_Build(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  for (auto _ : state) {
    std::vector<RuleDefinition> defs;
    for (int i = 0; i < kRules; ++i) defs.push_back(MakeRule(shape, i));
    auto built = RuleSet::Build(std::move(defs));
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_AgentRules_Build)
    ->ArgName("shape")
    ->Arg(kExact)
    ->Arg(kRegex)
    ->Arg(kRegexNoLiteral)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell::agent
