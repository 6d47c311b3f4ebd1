#pragma once

// What a Transport holds, shared by the files that define its methods (transport.cpp,
// tunnel.cpp). Internal to the backend client.

#include <utility>

#include "web/client/forward_proxy.h"
#include "web/client/idle_pool.h"
#include "web/client/transport.h"

namespace tarnwell::web {

struct Transport::Impl {
  explicit Impl(TransportOptions o)
      : options(std::move(o)), proxyEnv(ForwardProxy::FromEnvironment()), pool(options) {}
  TransportOptions options;
  ForwardProxy proxyEnv;  // read once: the environment does not change under a running process
  IdlePool pool;
};

}  // namespace tarnwell::web
