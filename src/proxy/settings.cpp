/*
 * Reads dotted keys from a config::Registry into option records that start from their own
 * defaults, so a key that is unset or unusable mostly leaves the default standing.
 * SettingsFromConfig runs the separate readers and gathers their results in one Settings. The
 * readers keep no state, and whatever they clamp or replace is already settled in the record they
 * return. SettingKeys is a table beside them: it gives the kind of value a key takes and, where
 * the stored value can differ from the written one, a function that prints it from a finished
 * Settings. A key added to a reader therefore needs an entry in the table as well.
 */
#include "proxy/settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/time_limit.h"

namespace tarnwell::proxy {

namespace {

// A time limit from the file, when it is a number. Every one goes through ClampedMillis: a huge
// value means "practically none" instead of overflowing the deadline arithmetic. One that is not a
// number ("5s") keeps its default, since reading it as 0 would take away the limit altogether.
void Limit(const config::Registry& registry, const char* key, std::chrono::milliseconds& out) {
  // `out` is written only when there is a number, so the caller must pass a field that already
  // holds its default.
  if (const std::optional<int64_t> ms = registry.GetNumber(key)) out = ClampedMillis(*ms);
}

}  // namespace

// Takes 64 descriptors off the soft limit and divides the rest by three: a limit of 1024 gives
// (1024 - 64) / 3 = 320 connections.
std::size_t DefaultMaxConnections() {
  rlimit rl{};
  // With no limit to divide, or none that can be read, the answer is 0, which the server options
  // take as no cap.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  const auto reserve = static_cast<rlim_t>(64);  // listener, logs, agent pool, spare
  // rlim_t is unsigned, so a limit under 64 would wrap to a huge number in the subtraction below.
  // Limits of 64 to 66 would give 0, which means no cap, the opposite of what a tight limit calls
  // for. Both cases end at 1 instead.
  if (rl.rlim_cur <= reserve + 3) return 1;
  return static_cast<std::size_t>((rl.rlim_cur - reserve) / 3);
}

ServeOptions ServeOptionsFromConfig(const config::Registry& registry) {
  ServeOptions o;
  auto limit = [&](const char* key, std::chrono::milliseconds& out) { Limit(registry, key, out); };
  auto count = [&](const char* key, std::size_t& out) {
    // An unset key leaves the default alone. A negative number becomes 0 before the cast, since -1
    // as a std::size_t would be the largest count there is.
    if (registry.IsSet(key))
      out = static_cast<std::size_t>(std::max<int64_t>(0, registry.GetInt(key)));
  };
  limit("proxy.read_header_timeout_ms", o.readHeaderTimeout);
  limit("proxy.body_timeout_ms", o.bodyTimeout);
  limit("proxy.write_timeout_ms", o.writeTimeout);
  limit("proxy.websocket_idle_timeout_ms", o.websocketIdleTimeout);
  limit("forward.read_timeout_ms", o.transport.readTimeout);
  limit("proxy.shutdown_timeout_ms", o.shutdownTimeout);
  o.reusePort = registry.GetBool("proxy.reuse_port");
  count("proxy.threads", o.threads);
  // Set before the key is read, so that the key overrides it only when present. An explicit 0
  // stays 0 and means no cap; it does not bring the derived default back.
  o.maxConnections = DefaultMaxConnections();
  count("proxy.max_connections", o.maxConnections);
  count("forward.max_idle_connections_per_host", o.transport.maxIdleConnsPerHost);
  // A pool that keeps nothing is not a pool: 0 keeps the default.
  if (o.transport.maxIdleConnsPerHost == 0)
    o.transport.maxIdleConnsPerHost = web::TransportOptions{}.maxIdleConnsPerHost;
  return o;
}

// Expects the finished options and the real number of workers, since it compares totals that the
// workers divide among themselves.
void WarnTotalsBelowWorkers(const logging::FieldLogger& log, const client::ClientOptions& agent,
                            const ServeOptions& serve, std::size_t workers) {
  struct Total {
    const char* key;
    int64_t value;
    const char* kept;
  };
  // The backend total is unsigned and is capped at INT64_MAX before the cast; a larger one would
  // turn negative and be skipped below as if it were less than 1.
  const Total totals[] = {
      {"agent.pool_max_connections", agent.maxConnections, "idle agent connection"},
      {"forward.max_idle_connections_per_host",
       static_cast<int64_t>(std::min<std::size_t>(serve.transport.maxIdleConnsPerHost, INT64_MAX)),
       "idle backend connection"},
  };
  const auto n = static_cast<int64_t>(workers);
  for (const Total& t : totals) {
    // Below 1, the agent's pool cannot be made at all, and start-up ends.
    if (t.value < 1 || t.value >= n) continue;
    // With a total of 4 and 16 workers, 12 are reported as keeping no idle connection, and the
    // advice is to raise the key to 16 or lower proxy.threads to 4.
    log.Logf(logging::kWarning,
             "%s (%d) is below the number of workers (%d): %d of them keep no %s and close theirs "
             "after every exchange; set %s to %d or more, or proxy.threads to %d or less",
             t.key, t.value, n, n - t.value, t.kept, t.key, n, t.value);
  }
}

AccessLogOptions AccessLogFromConfig(const config::Registry& registry) {
  AccessLogOptions o;
  if (registry.IsSet("log.access.path")) o.path = registry.GetString("log.access.path");
  // A format that does not parse gives nothing here, and the default of AccessLogOptions stays.
  if (auto format = ParseAccessFormat(registry.GetString("log.access.format"))) o.format = *format;
  return o;
}

logging::Outputs LogOutputs(const config::Registry& registry, bool debug) {
  logging::Outputs o;
  o.debug = debug;
  // The file output exists only when its path is set; a level without a path has no effect.
  if (registry.IsSet("log.file.path"))
    o.file = logging::FileOutput{registry.GetString("log.file.path"),
                                 registry.GetString("log.file.level")};
  if (registry.IsSet("log.syslog")) {
    // Filled by position, so the order must follow the members of SyslogOutput. The values are all
    // read as text, and a swapped pair could go unnoticed by the compiler.
    o.syslog = logging::SyslogOutput{
        registry.GetString("log.syslog.network"), registry.GetString("log.syslog.address"),
        registry.GetString("log.syslog.level"), registry.GetString("log.syslog.tag")};
    // Assigned apart from the others so that an unset key keeps the facility that SyslogOutput
    // starts with.
    if (registry.IsSet("log.syslog.facility"))
      o.syslog->facility = registry.GetString("log.syslog.facility");
  }
  return o;
}

std::string InstanceName(const config::Registry& registry) {
  return registry.GetString("instance_name");
}

std::string ListenAddressFromConfig(const config::Registry& registry) {
  // The port is joined as text, exactly as the registry gives it; neither part is checked here.
  return registry.GetString("proxy.listen") + ":" + registry.GetString("proxy.port");
}

std::string ForwardAddressFromConfig(const config::Registry& registry) {
  return registry.GetString("forward.host") + ":" + registry.GetString("forward.port");
}

std::string MetricsAddressFromConfig(const config::Registry& registry) {
  return registry.GetString("metrics.listen");
}

ProxyConfig ProxyConfigFromConfig(const config::Registry& registry) {
  ProxyConfig c;
  c.exposeDebug = registry.GetBool("proxy.expose.debug");
  c.exposeEnabled = registry.GetBool("proxy.expose.enabled");
  c.exposeName = registry.GetString("proxy.expose.name");
  c.passthrough = registry.GetBool("proxy.passthrough_when_unavailable");
  c.trustForwardedHeaders = registry.GetBool("proxy.trust_forwarded_headers");
  return c;
}

Settings SettingsFromConfig(const config::Registry& registry) {
  Settings s;
  s.serve = ServeOptionsFromConfig(registry);
  s.agent = client::OptionsFromConfig(registry);
  s.proxy = ProxyConfigFromConfig(registry);
  // The debug flag comes from the command line and not from the registry, so it is off here; a
  // caller that wants it calls LogOutputs itself.
  s.log = LogOutputs(registry, false);
  s.accessLog = AccessLogFromConfig(registry);
  s.instance = InstanceName(registry);
  s.listen = ListenAddressFromConfig(registry);
  s.forward = ForwardAddressFromConfig(registry);
  s.metrics = MetricsAddressFromConfig(registry);
  return s;
}

namespace {

// The overloads let the table below print each field without a cast. A plain int would be
// ambiguous between the first two, so a field of that type needs a conversion.
std::string Number(int64_t n) { return std::to_string(n); }
std::string Number(std::size_t n) { return std::to_string(n); }
std::string Number(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

}  // namespace

// The table is built on the first call and never changes afterwards, so the span, and the pointers
// that FindSettingKey gives into it, stay valid until the program's static objects are destroyed.
std::span<const SettingKey> SettingKeys() {
  using T = SettingType;
  using S = const Settings&;
  // An entry gets a function where the value in effect may not be the written one: a default, a
  // clamped time limit, or the worker count that WorkerCount works out from the options. The
  // lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // SettingKey.
  static const std::vector<SettingKey> kKeys = {
      {"agent.connect", T::kText},
      {"agent.pool_initial_connections", T::kInteger},
      {"agent.pool_max_connections", T::kInteger},
      {"agent.max_connections", T::kInteger,
       [](S s) { return Number(s.agent.maxOpenConnections); }},
      {"agent.error_log_interval", T::kInteger},
      {"agent.connect_timeout_ms", T::kMillis, [](S s) { return Number(s.agent.connectTimeout); }},
      {"agent.timeout_ms", T::kMillis, [](S s) { return Number(s.agent.timeout); }},
      {"agent.pipeline", T::kBoolean,
       [](S s) { return std::string(s.agent.pipeline ? "true" : "false"); }},
      {"agent.pipeline_max_in_flight", T::kInteger,
       [](S s) { return Number(s.agent.pipelineMaxInFlight); }},
      {"forward.host", T::kText},
      {"forward.port", T::kText},
      {"forward.max_idle_connections_per_host", T::kInteger,
       [](S s) { return Number(s.serve.transport.maxIdleConnsPerHost); }},
      {"forward.read_timeout_ms", T::kMillis,
       [](S s) { return Number(s.serve.transport.readTimeout); }},
      {"proxy.listen", T::kText},
      {"proxy.port", T::kText},
      {"proxy.expose.enabled", T::kBoolean},
      {"proxy.expose.debug", T::kBoolean},
      {"proxy.expose.name", T::kText},
      {"proxy.passthrough_when_unavailable", T::kBoolean},
      {"proxy.trust_forwarded_headers", T::kBoolean},
      {"proxy.read_header_timeout_ms", T::kMillis,
       [](S s) { return Number(s.serve.readHeaderTimeout); }},
      {"proxy.body_timeout_ms", T::kMillis, [](S s) { return Number(s.serve.bodyTimeout); }},
      {"proxy.write_timeout_ms", T::kMillis, [](S s) { return Number(s.serve.writeTimeout); }},
      {"proxy.websocket_idle_timeout_ms", T::kMillis,
       [](S s) { return Number(s.serve.websocketIdleTimeout); }},
      {"proxy.shutdown_timeout_ms", T::kMillis,
       [](S s) { return Number(s.serve.shutdownTimeout); }},
      {"proxy.reuse_port", T::kBoolean},
      {"proxy.threads", T::kInteger, [](S s) { return Number(WorkerCount(s.serve)); }},
      {"proxy.max_connections", T::kInteger, [](S s) { return Number(s.serve.maxConnections); }},
      {"metrics.listen", T::kText},
      {"log.file.path", T::kText},
      {"log.file.level", T::kText},
      {"log.access.path", T::kText},
      {"log.access.format", T::kText,
       [](S s) { return Quote(s.accessLog.format == AccessFormat::kJson ? "json" : "text"); }},
      {"log.syslog", T::kSection},
      {"log.syslog.network", T::kText},
      {"log.syslog.address", T::kText},
      {"log.syslog.level", T::kText},
      {"log.syslog.tag", T::kText},
      {"log.syslog.facility", T::kText,
       // The default applies only with a syslog output; without one the key means nothing.
       [](S s) { return s.log.syslog ? Quote(s.log.syslog->facility) : std::string("~"); }},
      {"instance_name", T::kText},
  };
  return kKeys;
}

const SettingKey* FindSettingKey(std::string_view key) {
  // Compares exactly, without folding case, and gives null for an unknown key.
  for (const SettingKey& k : SettingKeys())
    if (k.key == key) return &k;
  return nullptr;
}

}  // namespace tarnwell::proxy

namespace tarnwell::client {

// The address, the pool sizes and the log interval are taken as the registry returns them, set or
// not. The keys guarded by IsSet, and the time limits, fall back on the defaults of ClientOptions.
ClientOptions OptionsFromConfig(const config::Registry& registry) {
  ClientOptions o;
  o.address = registry.GetString("agent.connect");
  o.initialConnections = registry.GetInt("agent.pool_initial_connections");
  o.maxConnections = registry.GetInt("agent.pool_max_connections");
  // Whole seconds compared with whole seconds: no value of it can overflow.
  o.errorLogInterval = registry.GetInt("agent.error_log_interval");
  // This caps the open connections, a separate field from maxConnections above, which is the size
  // of the pool.
  if (registry.IsSet("agent.max_connections"))
    o.maxOpenConnections = registry.GetInt("agent.max_connections");
  // Limit sits in an unnamed namespace inside proxy, so it can be named this way from here, but
  // only within this same source file.
  proxy::Limit(registry, "agent.connect_timeout_ms", o.connectTimeout);
  proxy::Limit(registry, "agent.timeout_ms", o.timeout);
  o.pipeline = registry.GetBool("agent.pipeline");
  if (registry.IsSet("agent.pipeline_max_in_flight"))
    o.pipelineMaxInFlight = registry.GetInt("agent.pipeline_max_in_flight");
  return o;
}

}  // namespace tarnwell::client
