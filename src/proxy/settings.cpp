#include "proxy/settings.h"

#include "proxy/time_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace tarnwell::proxy {

std::size_t DefaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  const auto reserve = static_cast<rlim_t>(64);  // listener, logs, agent pool, spare
  if (rl.rlim_cur <= reserve + 3) return 1;
  return static_cast<std::size_t>((rl.rlim_cur - reserve) / 3);
}

ServeOptions ServeOptionsFromConfig(const config::Registry& registry) {
  ServeOptions o;
  if (registry.IsSet("proxy.read_header_timeout_ms")) {
    o.readHeaderTimeout =
        std::chrono::milliseconds(std::max<int64_t>(0, registry.GetInt("proxy.read_header_timeout_ms")));
  }
  if (registry.IsSet("proxy.threads"))
    o.threads = static_cast<std::size_t>(std::max<int64_t>(0, registry.GetInt("proxy.threads")));
  o.maxConnections = DefaultMaxConnections();
  if (registry.IsSet("proxy.max_connections"))
    o.maxConnections = static_cast<std::size_t>(std::max<int64_t>(0, registry.GetInt("proxy.max_connections")));
  if (registry.IsSet("forward.max_idle_connections_per_host")) {
    o.transport.maxIdleConnsPerHost = static_cast<std::size_t>(
        std::max<int64_t>(0, registry.GetInt("forward.max_idle_connections_per_host")));
  }
  if (registry.IsSet("forward.read_timeout_ms"))
    o.transport.readTimeout = ClampedMillis(registry.GetInt("forward.read_timeout_ms"));
  return o;
}

}  // namespace tarnwell::proxy
