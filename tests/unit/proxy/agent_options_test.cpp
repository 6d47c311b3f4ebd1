// Reading the agent.* keys into the agent client's options: defaults of the keys the client
// owns, and time limits clamped so that no configured value overflows a deadline.

#include <gtest/gtest.h>

#include "base/time_limit.h"
#include "proxy/client/client.h"
#include "proxy/config.h"
#include "proxy/settings.h"

namespace tarnwell::client {
namespace {

using std::chrono::milliseconds;

TEST(AgentOptions, LimitsAndTheirClamps) {
  const milliseconds tenYears(kMaxTimeLimitMs);
  struct Case {
    std::string yaml;
    milliseconds timeout, connectTimeout;
    int64_t maxOpen;
  };
  const std::vector<Case> cases = {
      {"agent:\n  connect: /x\n", milliseconds(1000), milliseconds(1000), 256},
      {"agent:\n  timeout_ms: 10000000000000\n  connect_timeout_ms: 9223372036854775807\n",
       tenYears, tenYears, 256},
      {"agent:\n  timeout_ms: -5\n  connect_timeout_ms: 0\n  max_connections: 0\n", milliseconds(0),
       milliseconds(0), 0},
      {"agent:\n  timeout_ms: 250\n  max_connections: 8\n", milliseconds(250), milliseconds(1000),
       8},
  };
  for (const Case& c : cases) {
    config::ParseResult parsed = config::ParseYaml(c.yaml);
    ASSERT_TRUE(parsed) << c.yaml;
    const ClientOptions o = OptionsFromConfig(config::Registry(std::move(*parsed)));
    EXPECT_EQ(o.timeout, c.timeout) << c.yaml;
    EXPECT_EQ(o.connectTimeout, c.connectTimeout) << c.yaml;
    EXPECT_EQ(o.maxOpenConnections, c.maxOpen) << c.yaml;
  }
}

// Pipelining is off unless asked for; its depth is taken as written, and refused outside 1..1024
// whether pipelining is on or not.
TEST(AgentOptions, PipelineAndItsDepth) {
  struct Case {
    std::string yaml;
    bool pipeline;
    int64_t depth;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"agent:\n  connect: /x\n", false, 32, false},
      {"agent:\n  pipeline: on\n", true, 32, false},
      {"agent:\n  pipeline: true\n  pipeline_max_in_flight: 1\n", true, 1, false},
      {"agent:\n  pipeline: true\n  pipeline_max_in_flight: 1024\n", true, 1024, false},
      {"agent:\n  pipeline: true\n  pipeline_max_in_flight: 1025\n", true, 1025, true},
      {"agent:\n  pipeline: true\n  pipeline_max_in_flight: 0\n", true, 0, true},
      {"agent:\n  pipeline_max_in_flight: -3\n", false, -3, true},
  };
  for (const Case& c : cases) {
    config::ParseResult parsed = config::ParseYaml(c.yaml);
    ASSERT_TRUE(parsed) << c.yaml;
    const ClientOptions o = OptionsFromConfig(config::Registry(std::move(*parsed)));
    EXPECT_EQ(o.pipeline, c.pipeline) << c.yaml;
    EXPECT_EQ(o.pipelineMaxInFlight, c.depth) << c.yaml;
    EXPECT_EQ(PipelineOptionsProblem(o).has_value(), c.refused) << c.yaml;
  }
}

}  // namespace
}  // namespace tarnwell::client
