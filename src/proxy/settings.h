#pragma once

// The settings: the one place that reads configuration keys and turns them into the plain option
// records of the layers below (loggers, agent client, proxy, server and backend pool).

#include <span>
#include <string>
#include <string_view>

#include "log/configure.h"
#include "proxy/access_log.h"
#include "proxy/client/client.h"
#include "proxy/config.h"
#include "proxy/proxy.h"

namespace tarnwell::proxy {

// proxy.read_header_timeout_ms, proxy.body_timeout_ms, proxy.write_timeout_ms,
// proxy.websocket_idle_timeout_ms, proxy.shutdown_timeout_ms, proxy.threads,
// proxy.max_connections, proxy.reuse_port, forward.read_timeout_ms,
// forward.max_idle_connections_per_host; unset keys take their defaults, 0 means no limit. A time
// limit that is not a number ("5s") takes its default too.
ServeOptions ServeOptionsFromConfig(const config::Registry& registry);

// One warning for each total that the workers share out (agent.pool_max_connections,
// forward.max_idle_connections_per_host) and that is below the number of workers: the workers
// whose share is 0 keep no idle connection and open one for every exchange.
void WarnTotalsBelowWorkers(const logging::FieldLogger& log, const client::ClientOptions& agent,
                            const ServeOptions& serve, std::size_t workers);

// The default for proxy.max_connections: what the file-descriptor limit allows, each client
// connection counting for itself, a backend connection and an agent connection.
std::size_t DefaultMaxConnections();

// log.access.path and log.access.format; an empty path: no access log. A format that is not one
// (-check says so) writes the text form.
AccessLogOptions AccessLogFromConfig(const config::Registry& registry);
// log.file.* and log.syslog.*, with the -debug flag.
logging::Outputs LogOutputs(const config::Registry& registry, bool debug);
// instance_name, the "instance" field of the application logger.
std::string InstanceName(const config::Registry& registry);
// proxy.listen:proxy.port and forward.host:forward.port.
std::string ListenAddressFromConfig(const config::Registry& registry);
std::string ForwardAddressFromConfig(const config::Registry& registry);
// metrics.listen: the metrics listener's host:port; empty: none.
std::string MetricsAddressFromConfig(const config::Registry& registry);
// proxy.expose.*, proxy.passthrough_when_unavailable and proxy.trust_forwarded_headers.
ProxyConfig ProxyConfigFromConfig(const config::Registry& registry);

// Everything the settings make of a registry.
struct Settings {
  ServeOptions serve;
  client::ClientOptions agent;
  ProxyConfig proxy;
  logging::Outputs log;
  AccessLogOptions accessLog;
  std::string instance, listen, forward, metrics;
};
Settings SettingsFromConfig(const config::Registry& registry);

// What a key's value must be for the settings to read it as written.
enum class SettingType {
  kText,
  kInteger,
  kBoolean,
  kMillis,   // a time limit in milliseconds; one that is not a number takes its default
  kSection,  // a mapping whose presence is tested, its keys listed on their own
};

// One key that the settings read. The list of them is the one list of keys: -check calls every
// other key unknown, and the settings' test fails when they read a key it does not hold.
struct SettingKey {
  std::string_view key;
  SettingType type;
  // The value in effect, as the settings use it; null: the registry's read of the key for its type.
  std::string (*effective)(const Settings&) = nullptr;
};
std::span<const SettingKey> SettingKeys();
const SettingKey* FindSettingKey(std::string_view key);  // key in lower case

}  // namespace tarnwell::proxy

namespace tarnwell::client {

// agent.*: the address, pool sizes, time limits, the process-wide connection cap and the error
// log interval.
ClientOptions OptionsFromConfig(const config::Registry& registry);

}  // namespace tarnwell::client
