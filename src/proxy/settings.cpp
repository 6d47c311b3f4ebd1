#include "proxy/settings.h"

#include <sys/resource.h>

#include <algorithm>

#include "proxy/time_limit.h"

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
  // Every time limit goes through ClampedMillis: a huge value means "practically none" instead of
  // overflowing the deadline arithmetic.
  auto limit = [&](const char* key, std::chrono::milliseconds& out) {
    if (registry.IsSet(key)) out = ClampedMillis(registry.GetInt(key));
  };
  auto count = [&](const char* key, std::size_t& out) {
    if (registry.IsSet(key))
      out = static_cast<std::size_t>(std::max<int64_t>(0, registry.GetInt(key)));
  };
  limit("proxy.read_header_timeout_ms", o.readHeaderTimeout);
  limit("proxy.body_timeout_ms", o.bodyTimeout);
  limit("proxy.write_timeout_ms", o.writeTimeout);
  limit("proxy.websocket_idle_timeout_ms", o.websocketIdleTimeout);
  limit("forward.read_timeout_ms", o.transport.readTimeout);
  count("proxy.threads", o.threads);
  o.maxConnections = DefaultMaxConnections();
  count("proxy.max_connections", o.maxConnections);
  count("forward.max_idle_connections_per_host", o.transport.maxIdleConnsPerHost);
  return o;
}

}  // namespace tarnwell::proxy
