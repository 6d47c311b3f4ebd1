// The metrics' sums over workers and their text exposition, and the /proc figures' parsing.

#include "proxy/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/metrics_text.h"
#include "proxy/process_stats.h"

namespace tarnwell::proxy {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every sample line of the exposition, "name{labels}" to its value text.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Counts made on two workers come out summed, each under its label, with the histograms'
// buckets cumulative ("le" inclusive), +Inf equal to _count, and _sum in seconds.
TEST(MetricsExposition, WorkersAreSummedIntoFamiliesAndCumulativeBuckets) {
  Metrics m(2);
  WorkerMetrics& a = m.Worker(0);
  WorkerMetrics& b = m.Worker(1);
  a.CountRequest(Outcome::kMatch);
  b.CountRequest(Outcome::kMatch);
  b.CountRequest(Outcome::kNoMatch);
  a.CountRequest(Outcome::kUnavailable);
  a.CountResponse(301);
  b.CountResponse(200);
  b.CountResponse(204);
  a.CountResponse(503);
  a.CountResponse(1000);  // no class: not counted
  a.requestDuration.Observe(microseconds(300));
  b.requestDuration.Observe(microseconds(500));  // on a bound: in that bound's bucket
  a.requestDuration.Observe(milliseconds(3));
  b.requestDuration.Observe(seconds(20));  // above every bound: +Inf only
  a.agent.CountExchange(AgentCommand::kGet, milliseconds(2), false);
  b.agent.CountExchange(AgentCommand::kGet, milliseconds(2), true);
  b.agent.CountExchange(AgentCommand::kLog, microseconds(100), false);
  a.web.backendConnections[0].Add();
  a.web.backendConnections[1].Add();
  b.web.backendConnections[1].Add();
  b.CountBackendError(504);
  b.CountBackendError(200);  // not one of the forwarder's own answers
  a.CountClientAbort(499);
  b.CountClientAbort(499);
  b.CountClientAbort(408);
  a.CountClientAbort(400);  // a client error with an answer, not an abort
  b.CountClientAbort(0);    // not dropped
  a.web.clientConnections.Add(2);
  b.web.clientConnections.Add(1);
  a.web.clientConnections.Add(-1);
  b.websocketTunnels.Add(1);
  a.CountBackendHead(BackendResult::kResponse, milliseconds(3));
  b.CountBackendHead(BackendResult::kResponse, microseconds(200));
  b.CountBackendHead(BackendResult::kTimeout, seconds(20));
  a.requestBytes.Add(10);
  b.requestBytes.Add(5);
  b.responseBytes.Add(700);
  a.inFlight.Add(1);
  a.web.CountRefused(431);
  b.web.CountRefused(400);
  b.web.CountRefused(400);
  a.web.CountRefused(404);  // a handler's answer, never the server's refusal
  const std::atomic<int64_t> idleA{2}, idleB{1};
  a.agent.idleSource = &idleA;
  b.agent.idleSource = &idleB;
  b.agent.inUse.Add(1);
  std::atomic<int64_t> pipelinedB{2};
  b.agent.pipelinedSource = &pipelinedB;

  ProcessStats p;
  p.cpuSeconds = 1.25;
  p.residentBytes = 4096;
  p.virtualBytes = 8192;
  p.startTimeSeconds = 1700000000.5;
  p.openFds = 7;
  p.maxFds = 1024;
  std::string text;
  AppendExposition(text, m.Sum(), p, ProcessFigures{"1.2.3", 3, 4});
  const auto samples = Samples(text);

  const struct {
    const char* sample;
    const char* value;
  } cases[] = {
      {R"(tarnwell_requests_total{outcome="match"})", "2"},
      {R"(tarnwell_requests_total{outcome="gone"})", "0"},
      {R"(tarnwell_requests_total{outcome="no-match"})", "1"},
      {R"(tarnwell_requests_total{outcome="passthrough"})", "0"},
      {R"(tarnwell_requests_total{outcome="unavailable"})", "1"},
      {R"(tarnwell_responses_total{code="1xx"})", "0"},
      {R"(tarnwell_responses_total{code="2xx"})", "2"},
      {R"(tarnwell_responses_total{code="3xx"})", "1"},
      {R"(tarnwell_responses_total{code="4xx"})", "0"},
      {R"(tarnwell_responses_total{code="5xx"})", "1"},
      {R"(tarnwell_request_duration_seconds_bucket{le="0.0005"})", "2"},
      {R"(tarnwell_request_duration_seconds_bucket{le="0.001"})", "2"},
      {R"(tarnwell_request_duration_seconds_bucket{le="0.0025"})", "2"},
      {R"(tarnwell_request_duration_seconds_bucket{le="0.005"})", "3"},
      {R"(tarnwell_request_duration_seconds_bucket{le="2.5"})", "3"},
      {R"(tarnwell_request_duration_seconds_bucket{le="10"})", "3"},
      {R"(tarnwell_request_duration_seconds_bucket{le="+Inf"})", "4"},
      {R"(tarnwell_request_duration_seconds_count)", "4"},
      {R"(tarnwell_request_duration_seconds_sum)", "20.0038"},
      {R"(tarnwell_agent_exchange_duration_seconds_bucket{command="GET",le="0.001"})", "0"},
      {R"(tarnwell_agent_exchange_duration_seconds_bucket{command="GET",le="0.0025"})", "2"},
      {R"(tarnwell_agent_exchange_duration_seconds_bucket{command="GET",le="+Inf"})", "2"},
      {R"(tarnwell_agent_exchange_duration_seconds_count{command="GET"})", "2"},
      {R"(tarnwell_agent_exchange_duration_seconds_sum{command="GET"})", "0.004"},
      {R"(tarnwell_agent_exchange_duration_seconds_bucket{command="LOG",le="0.0005"})", "1"},
      {R"(tarnwell_agent_exchange_duration_seconds_count{command="LOG"})", "1"},
      {R"(tarnwell_agent_exchange_duration_seconds_sum{command="LOG"})", "0.0001"},
      {R"(tarnwell_agent_errors_total)", "1"},
      {R"(tarnwell_backend_exchanges_total{reused="false"})", "1"},
      {R"(tarnwell_backend_exchanges_total{reused="true"})", "2"},
      {R"(tarnwell_backend_errors_total{code="502"})", "0"},
      {R"(tarnwell_backend_errors_total{code="504"})", "1"},
      {R"(tarnwell_backend_errors_total{code="500"})", "0"},
      {R"(tarnwell_client_aborts_total{code="499"})", "2"},
      {R"(tarnwell_client_aborts_total{code="408"})", "1"},
      {R"(tarnwell_backend_head_duration_seconds_bucket{result="response",le="0.0005"})", "1"},
      {R"(tarnwell_backend_head_duration_seconds_bucket{result="response",le="0.005"})", "2"},
      {R"(tarnwell_backend_head_duration_seconds_count{result="response"})", "2"},
      {R"(tarnwell_backend_head_duration_seconds_bucket{result="timeout",le="10"})", "0"},
      {R"(tarnwell_backend_head_duration_seconds_count{result="timeout"})", "1"},
      {R"(tarnwell_backend_head_duration_seconds_count{result="error"})", "0"},
      {R"(tarnwell_request_body_bytes_total)", "15"},
      {R"(tarnwell_response_body_bytes_total)", "700"},
      {R"(tarnwell_requests_in_flight)", "1"},
      {R"(tarnwell_refused_requests_total{code="400"})", "2"},
      {R"(tarnwell_refused_requests_total{code="431"})", "1"},
      {R"(tarnwell_refused_requests_total{code="501"})", "0"},
      {R"(tarnwell_agent_connections{state="idle"})", "3"},
      {R"(tarnwell_agent_connections{state="in_use"})", "1"},
      {R"(tarnwell_agent_connections{state="pipelined"})", "2"},
      {R"(tarnwell_agent_up)", "1"},
      {R"(tarnwell_build_info{version="1.2.3"})", "1"},
      {R"(tarnwell_log_entries_dropped_total{log="application"})", "3"},
      {R"(tarnwell_log_entries_dropped_total{log="access"})", "4"},
      {R"(tarnwell_client_connections)", "2"},
      {R"(tarnwell_websocket_tunnels)", "1"},
      {R"(process_cpu_seconds_total)", "1.25"},
      {R"(process_resident_memory_bytes)", "4096"},
      {R"(process_virtual_memory_bytes)", "8192"},
      {R"(process_start_time_seconds)", "1700000000.5"},
      {R"(process_open_fds)", "7"},
      {R"(process_max_fds)", "1024"},
  };
  for (const auto& c : cases) {
    const auto it = samples.find(c.sample);
    ASSERT_NE(it, samples.end()) << c.sample << " missing from\n" << text;
    EXPECT_EQ(it->second, c.value) << c.sample;
  }
  // 14 bounds and +Inf for each of the six histogram series.
  std::size_t buckets = 0;
  for (const auto& [name, value] : samples) buckets += name.find("_bucket{") != std::string::npos;
  EXPECT_EQ(buckets, 6 * 15u);
}

// The agent is up when the newest of the workers' last exchanges succeeded, whichever worker
// made it; before any exchange it counts as up.
TEST(MetricsExposition, AgentUpFollowsTheNewestExchange) {
  Metrics m(2);
  EXPECT_TRUE(m.Sum().agentUp);
  m.Worker(0).agent.CountExchange(AgentCommand::kGet, milliseconds(1), false);
  EXPECT_TRUE(m.Sum().agentUp);
  m.Worker(1).agent.CountExchange(AgentCommand::kGet, milliseconds(1), true);
  EXPECT_FALSE(m.Sum().agentUp);
  m.Worker(0).agent.CountExchange(AgentCommand::kLog, milliseconds(1), false);
  EXPECT_TRUE(m.Sum().agentUp);
}

// Every family is introduced once, HELP then TYPE, before its samples, and every sample belongs
// to the family introduced last (a histogram's by its _bucket, _sum and _count names).
TEST(MetricsExposition, EachFamilyHasHelpAndTypeBeforeItsSamples) {
  Metrics m(1);
  std::string text;
  AppendExposition(text, m.Sum(), ProcessStats{});
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  std::set<std::string> seen;
  std::string family, type, helped;
  std::size_t families = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "#" && second == "HELP") {
      EXPECT_TRUE(seen.insert(third).second) << "family twice: " << third;
      helped = third;
    } else if (first == "#" && second == "TYPE") {
      EXPECT_EQ(third, helped) << line;
      family = third;
      words >> type;
      ++families;
    } else {
      const std::string name = first.substr(0, first.find('{'));
      std::string base = name;
      if (type == "histogram") {
        for (const char* suffix : {"_bucket", "_sum", "_count"})
          if (name.ends_with(suffix)) base = name.substr(0, name.size() - std::strlen(suffix));
      }
      EXPECT_EQ(base, family) << line;
    }
  }
  // The process figures that could not be read (-1 descriptors) are left out.
  EXPECT_EQ(families, 23u) << text;  // nineteen of the proxy, four of the process
  EXPECT_EQ(text.find("process_open_fds"), std::string::npos);
}

// /proc/self/stat's fields are counted from the last ')': a command name may hold both spaces
// and parentheses. Ticks become seconds, pages bytes; the start time counts from the boot time.
TEST(ProcessStats, ParsesStatFieldsAfterTheCommandName) {
  // Fields 1..24: pid, comm, state, then 4..13, utime=250, stime=50, 16..21, starttime=1000,
  // vsize, rss; more follow.
  const std::string stat =
      "4242 (a) b (c)) S 1 2 3 4 5 6 7 8 9 10 250 50 16 17 18 19 20 21 1000 123456789 300 "
      "18446744073709551615 1 2\n";
  const auto s = ParseProcStat(stat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->cpuSeconds, 3.0);
  EXPECT_DOUBLE_EQ(s->startTimeSeconds, 1'700'000'010.0);
  EXPECT_EQ(s->virtualBytes, 123456789u);
  EXPECT_EQ(s->residentBytes, 300u * 4096);

  EXPECT_FALSE(ParseProcStat("4242 (a) S 1 2 3", 100, 4096, 0)) << "too few fields";
  EXPECT_FALSE(ParseProcStat("4242 a S 1 2 3", 100, 4096, 0)) << "no command name";

  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nbtimex 5\n"), std::nullopt);
}

// The figures of this very process: what /proc and getrlimit give is there and plausible.
TEST(ProcessStats, ReadsThisProcess) {
  const ProcessStats s = ReadProcessStats();
  EXPECT_GT(s.residentBytes, 0u);
  EXPECT_GE(s.virtualBytes, s.residentBytes);
  EXPECT_GE(s.openFds, 3);  // standard input, output and error at least
  EXPECT_GE(s.maxFds, s.openFds);
  const double now = static_cast<double>(
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(s.startTimeSeconds, now + 1);
  EXPECT_GT(s.startTimeSeconds, now - 3600) << "the test started within the hour";
}

// A directory's entries are counted in one pass whatever their number (more than one read's
// worth included) and names (a leading dot is a name like another); "." and ".." are not.
TEST(ProcessStats, CountsDirectoryEntries) {
  char tmpl[] = "/tmp/tarnwell-entries-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const struct {
    int files;
    std::string prefix;
  } cases[] = {{0, "f"}, {1, ".hidden"}, {3, "a"}, {2500, std::string(40, 'n')}};
  int made = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < c.files; ++i, ++made)
      std::fclose(std::fopen((dir + "/" + c.prefix + std::to_string(i)).c_str(), "w"));
    EXPECT_EQ(CountDirectoryEntries(dir.c_str()), made) << c.prefix;
  }
  EXPECT_EQ(CountDirectoryEntries((dir + "/missing").c_str()), -1);
  std::filesystem::remove_all(dir);
}

// The open descriptors counted, as the kernel gives the count or by listing /proc/self/fd, follow
// what the process opens and closes.
TEST(ProcessStats, CountsOpenDescriptors) {
  const int64_t before = ReadProcessStats().openFds;
  ASSERT_GT(before, 0);
  const int64_t listed = CountDirectoryEntries("/proc/self/fd") - 1;  // its own descriptor
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int64_t during = ReadProcessStats().openFds;
  const int64_t listedDuring = CountDirectoryEntries("/proc/self/fd") - 1;
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(before, listed);
  EXPECT_EQ(during, before + 100);
  EXPECT_EQ(listedDuring, listed + 100);
  EXPECT_EQ(ReadProcessStats().openFds, before);
}

}  // namespace
}  // namespace tarnwell::proxy
