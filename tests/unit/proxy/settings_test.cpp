// The serving settings read from the configuration: the time limits with their defaults, and the
// clamp that keeps any value a file can hold from overflowing a deadline.

#include "proxy/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/time_limit.h"
#include "proxy/config.h"

namespace tarnwell::proxy {
namespace {

using std::chrono::milliseconds;

ServeOptions From(const std::string& yaml) {
  config::ParseResult parsed = config::ParseYaml(yaml);
  EXPECT_TRUE(parsed) << parsed.error().text;
  const config::Registry registry(parsed ? std::move(*parsed) : config::Value::Map{});
  return ServeOptionsFromConfig(registry);
}

struct Limits {
  milliseconds readHeader, body, write, websocketIdle, backendRead, shutdown;
  bool operator==(const Limits&) const = default;
};

Limits LimitsOf(const ServeOptions& o) {
  return {o.readHeaderTimeout,    o.bodyTimeout,           o.writeTimeout,
          o.websocketIdleTimeout, o.transport.readTimeout, o.shutdownTimeout};
}

std::ostream& operator<<(std::ostream& out, const Limits& l) {
  return out << l.readHeader.count() << "/" << l.body.count() << "/" << l.write.count() << "/"
             << l.websocketIdle.count() << "/" << l.backendRead.count() << "/"
             << l.shutdown.count();
}

TEST(ServeOptionsTest, TimeLimitsDefaultsValuesAndClamp) {
  const milliseconds tenYears(kMaxTimeLimitMs);
  struct Case {
    std::string name, yaml;
    Limits want;
  };
  const Limits defaults = {milliseconds(60000), milliseconds(60000), milliseconds(60000),
                           milliseconds(0),     milliseconds(60000), milliseconds(30000)};
  const std::vector<Case> cases = {
      {"defaults", "", defaults},
      {"values",
       "proxy:\n  read_header_timeout_ms: 1500\n  body_timeout_ms: 250\n  write_timeout_ms: 300\n"
       "  websocket_idle_timeout_ms: 45000\n  shutdown_timeout_ms: 5000\n"
       "forward:\n  read_timeout_ms: 7000\n",
       {milliseconds(1500), milliseconds(250), milliseconds(300), milliseconds(45000),
        milliseconds(7000), milliseconds(5000)}},
      {"zero is none",
       "proxy:\n  read_header_timeout_ms: 0\n  body_timeout_ms: 0\n  write_timeout_ms: 0\n"
       "  shutdown_timeout_ms: 0\nforward:\n  read_timeout_ms: 0\n",
       {milliseconds(0), milliseconds(0), milliseconds(0), milliseconds(0), milliseconds(0),
        milliseconds(0)}},
      // 10^13 ms overflowed a steady_clock deadline and closed every connection at once.
      {"huge values mean practically none",
       "proxy:\n  read_header_timeout_ms: 10000000000000\n  body_timeout_ms: 9223372036854775807\n"
       "  write_timeout_ms: 10000000000000\n  websocket_idle_timeout_ms: 10000000000000\n"
       "  shutdown_timeout_ms: 10000000000000\nforward:\n  read_timeout_ms: 10000000000000\n",
       {tenYears, tenYears, tenYears, tenYears, tenYears, tenYears}},
      // Read as 0, a value that is not a number took the limit away altogether.
      {"values that are not numbers keep the defaults",
       "proxy:\n  read_header_timeout_ms: 5s\n  body_timeout_ms: \"\"\n  write_timeout_ms: off\n"
       "  websocket_idle_timeout_ms: [1]\n  shutdown_timeout_ms: {a: 1}\n"
       "forward:\n  read_timeout_ms: 1 minute\n",
       defaults},
      {"numbers written as texts and floats",
       "proxy:\n  read_header_timeout_ms: \"1500\"\n  body_timeout_ms: \"0x10\"\n"
       "  write_timeout_ms: 2.9\n  shutdown_timeout_ms: \"0\"\n",
       {milliseconds(1500), milliseconds(16), milliseconds(2), milliseconds(0), milliseconds(60000),
        milliseconds(0)}},
      {"negative values are none",
       "proxy:\n  read_header_timeout_ms: -5\n  body_timeout_ms: -1\n  write_timeout_ms: -1\n"
       "  websocket_idle_timeout_ms: -9223372036854775807\nforward:\n  read_timeout_ms: -1\n",
       {milliseconds(0), milliseconds(0), milliseconds(0), milliseconds(0), milliseconds(0),
        milliseconds(30000)}},
  };
  for (const Case& c : cases) EXPECT_EQ(LimitsOf(From(c.yaml)), c.want) << c.name;
}

// The idle backend connections are a total for the process, which the workers share out; 0 or
// less keeps the default, since a pool that keeps nothing is not a pool.
TEST(ServeOptionsTest, IdleBackendConnectionsTotal) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 1024},
      {"forward:\n  max_idle_connections_per_host: 3\n", 3},
      {"forward:\n  max_idle_connections_per_host: 0\n", 1024},
      {"forward:\n  max_idle_connections_per_host: -4\n", 1024},
  };
  for (const auto& [yaml, want] : cases)
    EXPECT_EQ(From(yaml).transport.maxIdleConnsPerHost, want) << yaml;
}

TEST(AgentOptionsTest, TimeLimitsThatAreNotNumbersKeepTheirDefaults) {
  const struct {
    std::string yaml;
    milliseconds connect, timeout;
  } cases[] = {
      {"", milliseconds(1000), milliseconds(1000)},
      {"agent:\n  timeout_ms: 1s\n  connect_timeout_ms: yes\n", milliseconds(1000),
       milliseconds(1000)},
      {"agent:\n  timeout_ms: 500\n  connect_timeout_ms: \"250\"\n", milliseconds(250),
       milliseconds(500)},
      {"agent:\n  timeout_ms: 0\n  connect_timeout_ms: 0\n", milliseconds(0), milliseconds(0)},
  };
  for (const auto& c : cases) {
    config::ParseResult parsed = config::ParseYaml(c.yaml);
    ASSERT_TRUE(parsed) << parsed.error().text;
    const client::ClientOptions o = client::OptionsFromConfig(config::Registry(*parsed));
    EXPECT_EQ(o.connectTimeout, c.connect) << c.yaml;
    EXPECT_EQ(o.timeout, c.timeout) << c.yaml;
  }
}

// The list of keys is the one the check holds the file to, so it must be exactly the keys that
// the settings read, each as its type: a key read and not listed would be called unknown, a key
// listed and not read would be accepted and ignored, and a type that differs would let a value
// that does not convert pass.
TEST(SettingKeysTest, AreExactlyTheKeysTheSettingsRead) {
  // Every output and section set, so that the reads that depend on them happen.
  config::ParseResult parsed = config::ParseYaml(
      "log:\n  access:\n    path: /tmp/a.log\n  file:\n    path: /tmp/x.log\n  syslog:\n    "
      "network: udp\n    address: "
      "127.0.0.1:514\n    level: info\n");
  ASSERT_TRUE(parsed) << parsed.error().text;
  const config::Registry registry(std::move(*parsed));
  std::vector<config::KeyRead> reads;
  registry.LogReads(&reads);
  const Settings settings = SettingsFromConfig(registry);
  registry.LogReads(nullptr);

  std::set<std::string> read;
  for (const config::KeyRead& r : reads) {
    read.insert(r.key);
    const SettingKey* key = FindSettingKey(r.key);
    if (key == nullptr) {
      ADD_FAILURE() << r.key << " is read but not listed";
      continue;
    }
    if (r.kind == config::KeyRead::kIsSet) continue;
    const auto want = key->type == SettingType::kText      ? config::KeyRead::kText
                      : key->type == SettingType::kBoolean ? config::KeyRead::kBoolean
                      : key->type == SettingType::kSection ? config::KeyRead::kIsSet
                                                           : config::KeyRead::kInteger;
    EXPECT_EQ(r.kind, want) << r.key << " is read as another type than listed";
  }
  std::set<std::string> listed;
  for (const SettingKey& k : SettingKeys()) {
    EXPECT_TRUE(listed.insert(std::string(k.key)).second) << k.key << " is listed twice";
    EXPECT_TRUE(read.count(std::string(k.key))) << k.key << " is listed but not read";
    if (k.effective) EXPECT_FALSE(k.effective(settings).empty()) << k.key;
  }
}

// A clamped limit added to the clock's present still lies ahead of it.
TEST(ServeOptionsTest, ClampedLimitMakesAFutureDeadline) {
  const auto now = std::chrono::steady_clock::now();
  for (int64_t ms : {int64_t{10'000'000'000'000}, std::numeric_limits<int64_t>::max()})
    EXPECT_GT(now + ClampedMillis(ms), now) << ms;
}

}  // namespace
}  // namespace tarnwell::proxy
