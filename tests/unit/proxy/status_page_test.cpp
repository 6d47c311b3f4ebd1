// The status page's figures (quantiles from the histograms, rates over the window) and what
// /healthz says in each state.

#include "proxy/status_page.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy/metrics_server.h"

namespace tarnwell::proxy {
namespace {

using std::chrono::milliseconds;

HistogramTotals Observed(std::initializer_list<milliseconds> values) {
  metrics::Histogram h;
  for (auto v : values) h.Observe(v);
  HistogramTotals t;
  t.Add(h);
  return t;
}

// Interpolated within the bucket the rank falls in, as histogram_quantile does; above the last
// bound the last bound; nothing without observations.
TEST(StatusQuantileTest, InterpolatesWithinBuckets) {
  const struct {
    const char* name;
    HistogramTotals h;
    double q;
    std::optional<double> want;
  } cases[] = {
      {"none", {}, 0.5, std::nullopt},
      // Four in (0.005, 0.01]: the median lies halfway through that bucket.
      {"one bucket", Observed({milliseconds(6), milliseconds(7), milliseconds(8), milliseconds(9)}),
       0.5, 0.0075},
      // One in (0, 0.0005], three in (0.01, 0.025]: the 90th percentile is in the second bucket.
      {"two buckets",
       Observed({milliseconds(0), milliseconds(20), milliseconds(20), milliseconds(20)}), 0.9,
       0.01 + 0.015 * (3.6 - 1) / 3},
      {"above every bound", Observed({std::chrono::seconds(30)}), 0.99, 10.0},
  };
  for (const auto& c : cases) {
    const auto got = Quantile(c.h, c.q);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) EXPECT_NEAR(*got, *c.want, 1e-9) << c.name;
  }
}

StatusSnapshot At(std::chrono::seconds uptime) {
  StatusSnapshot s;
  s.at = std::chrono::steady_clock::time_point{} + uptime;
  s.uptime = uptime;
  s.version = "1.2.3";
  s.health = "ok";
  return s;
}

std::string Cell(const std::string& page, const std::string& id) {
  const std::string open = "id=\"" + id + "\">";
  const auto at = page.find(open);
  if (at == std::string::npos) return "(no " + id + ")";
  const auto from = at + open.size();
  return page.substr(from, page.find('<', from) - from);
}

// Rates are the window's: since the previous snapshot, or since the start at the first view.
TEST(StatusPageTest, RatesAndLatencyAreThoseOfTheWindow) {
  StatusSnapshot first = At(std::chrono::seconds(10));
  first.totals.requests[static_cast<std::size_t>(Outcome::kNoMatch)] = 100;
  first.totals.responses[1] = 100;
  first.totals.requestDuration = Observed({milliseconds(1)});
  StatusSnapshot second = At(std::chrono::seconds(15));
  second.totals = first.totals;
  second.totals.requests[static_cast<std::size_t>(Outcome::kNoMatch)] = 150;
  second.totals.requests[static_cast<std::size_t>(Outcome::kMatch)] = 10;
  second.totals.responses[1] = 140;
  second.totals.responses[4] = 10;
  second.totals.requestDuration = Observed({milliseconds(1), milliseconds(7), milliseconds(7)});
  second.totals.agentUp = false;
  second.totals.clientConnections = 3;

  const std::string since = RenderStatusPage(first, nullptr);
  EXPECT_EQ(Cell(since, "requests-no-match-1"), "10.00");  // 100 over 10 s
  EXPECT_EQ(Cell(since, "requests-all-2"), "100");
  EXPECT_NE(since.find("(since the start)"), std::string::npos);

  const std::string page = RenderStatusPage(second, &first);
  EXPECT_EQ(Cell(page, "requests-no-match-1"), "10.00");  // 50 over 5 s
  EXPECT_EQ(Cell(page, "requests-match-1"), "2.00");
  EXPECT_EQ(Cell(page, "requests-all-2"), "160");
  EXPECT_EQ(Cell(page, "responses-5xx-2"), "20.0 %");     // 10 of the window's 50
  EXPECT_EQ(Cell(page, "latency-request-1"), "7.50 ms");  // the window's two, not the first
  EXPECT_EQ(Cell(page, "latency-request-4"), "2");
  EXPECT_EQ(Cell(page, "latency-backend-1"), "-");
  EXPECT_EQ(Cell(page, "client-connections-1"), "3");
  EXPECT_EQ(Cell(page, "agent-state-1"), "failing");
  EXPECT_EQ(Cell(page, "version"), "1.2.3");
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\""), std::string::npos);
  // Self-contained: nothing is loaded from anywhere.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
}

TEST(StatusPageTest, TextsAreEscaped) {
  StatusSnapshot s = At(std::chrono::seconds(1));
  s.version = "<script>x</script>";
  const std::string page = RenderStatusPage(s, nullptr);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
}

// The snapshot kept for the next view is at least a window old, however often the page loads.
TEST(StatusPageTest, KeepsABaseAtLeastAWindowOld) {
  StatusPage status;
  StatusSnapshot s = At(std::chrono::seconds(100));
  s.totals.requests[0] = 100;
  status.Render(s);  // since the start: base taken at 100 s
  s = At(std::chrono::seconds(102));
  s.totals.requests[0] = 120;
  EXPECT_EQ(Cell(status.Render(s), "requests-match-1"), "10.00");  // 20 over 2 s
  s = At(std::chrono::seconds(104));
  s.totals.requests[0] = 160;
  EXPECT_EQ(Cell(status.Render(s), "requests-match-1"), "15.00");  // 60 over 4 s, same base
  s = At(std::chrono::seconds(106));
  s.totals.requests[0] = 170;
  EXPECT_EQ(Cell(status.Render(s), "requests-match-1"), "11.67");  // 70 over 6 s; base moves
  s = At(std::chrono::seconds(107));
  s.totals.requests[0] = 171;
  EXPECT_EQ(Cell(status.Render(s), "requests-match-1"), "1.00");  // from the base at 106 s
}

TEST(HealthTest, StateByDrainAgentAndPassthrough) {
  const struct {
    bool draining, passthrough, agentUp;
    std::string_view want;
  } cases[] = {
      {false, true, true, "ok"},
      {false, true, false, "ok"},  // requests are forwarded without the agent
      {false, false, true, "ok"},
      {false, false, false, "agent unreachable"},
      {true, true, true, "draining"},
      {true, false, false, "draining"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HealthState(c.draining, c.passthrough, c.agentUp), c.want)
        << c.draining << c.passthrough << c.agentUp;
}

}  // namespace
}  // namespace tarnwell::proxy
