#pragma once

// The serving settings beyond the proxy record: listener limits and the backend pool.

#include "proxy/config.h"
#include "proxy/proxy.h"

namespace tarnwell::proxy {

// proxy.read_header_timeout_ms, proxy.body_timeout_ms, proxy.write_timeout_ms,
// proxy.websocket_idle_timeout_ms, proxy.threads, proxy.max_connections, forward.read_timeout_ms,
// forward.max_idle_connections_per_host; unset keys take their defaults, 0 means no limit.
ServeOptions ServeOptionsFromConfig(const config::Registry& registry);

// The default for proxy.max_connections: what the file-descriptor limit allows, each client
// connection counting for itself, a backend connection and an agent connection.
std::size_t DefaultMaxConnections();

}  // namespace tarnwell::proxy
