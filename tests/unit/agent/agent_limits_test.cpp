// The bundled agent's connection limits: their options, their split over the serving loops, and
// the request line bound against what the proxy takes from a client.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/session.h"
#include "web/http/bounded_parser.h"
#include "web/server/request_framing.h"

namespace tarnwell::agent {
namespace {

using std::chrono::milliseconds;

// The bound is worked out from what the proxy takes from a client; a change there must be made
// here too.
TEST(AgentLimitsTest, LineBoundFollowsTheProxysLimits) {
  EXPECT_EQ(kProxyTargetLimit, web::kMaxTarget);
  EXPECT_EQ(kProxyFieldLimit, web::kMaxFieldText);
}

TEST(AgentLimitsTest, ConnectionOptions) {
  struct Case {
    std::vector<std::string> args;
    std::size_t maxConnections;
    milliseconds idle, line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, 1024, milliseconds(300'000), milliseconds(10'000), ""},
      {{"--max-connections", "1", "--idle-timeout=0", "--line-timeout", "0.25"},
       1,
       milliseconds(0),
       milliseconds(250),
       ""},
      {{"--max-connections=1000000", "--idle-timeout", "86400", "--line-timeout", "1.5"},
       1'000'000,
       milliseconds(86'400'000),
       milliseconds(1500),
       ""},
      {{"--idle-timeout", "0.001"}, 1024, milliseconds(1), milliseconds(10'000), ""},
      {{"--max-connections", "0"},
       0,
       {},
       {},
       "--max-connections must be a number from 1 to 1000000, not 0"},
      {{"--max-connections", "1000001"},
       0,
       {},
       {},
       "--max-connections must be a number from 1 to 1000000, not 1000001"},
      {{"--max-connections", "-1"},
       0,
       {},
       {},
       "--max-connections must be a number from 1 to 1000000, not -1"},
      {{"--idle-timeout", "86400.001"},
       0,
       {},
       {},
       "--idle-timeout must be seconds from 0 to 86400 (at most three decimals), not 86400.001"},
  };
  for (const Case& c : cases) {
    const Result<Options> r = ParseOptions(c.args);
    const std::string what = c.args.empty() ? "defaults" : c.args[0];
    if (!c.error.empty()) {
      EXPECT_EQ(r ? "accepted" : r.error().text, c.error) << what;
      continue;
    }
    ASSERT_TRUE(r) << what << ": " << r.error().text;
    EXPECT_EQ(r->limits.maxConnections, c.maxConnections) << what;
    EXPECT_EQ(r->limits.idleTimeout, c.idle) << what;
    EXPECT_EQ(r->limits.lineTimeout, c.line) << what;
  }
  for (const char* bad : {"", "1.", ".5", "1.2345", "1e3", "-1", "1,5", " 1", "x", "1000000"}) {
    const Result<Options> r = ParseOptions({"--line-timeout", bad});
    EXPECT_FALSE(r) << "\"" << bad << "\"";
  }
}

// The cap is a total for the process, split over the loops so that the shares add up to it, with
// at least one connection on each loop.
TEST(AgentLimitsTest, SharesOfTheCapAddUpToIt) {
  struct Case {
    std::size_t total, loops;
    std::vector<std::size_t> shares;
  };
  const std::vector<Case> cases = {
      {1024, 1, {1024}},
      {1024, 4, {256, 256, 256, 256}},
      {10, 4, {3, 3, 2, 2}},
      {2, 4, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> shares;
    for (std::size_t i = 0; i < c.loops; ++i) shares.push_back(LoopShare(c.total, c.loops, i));
    EXPECT_EQ(shares, c.shares) << c.total << " over " << c.loops;
  }
}

}  // namespace
}  // namespace tarnwell::agent
