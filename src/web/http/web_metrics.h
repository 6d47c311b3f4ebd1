#pragma once

// The web layer's counts for one worker: the client connections its server holds and its backend
// exchanges by connection reuse. Part of the worker's record (proxy/metrics.h); the server and the
// transport are given a pointer to it (null: not counted) and write it on the worker's thread only.

#include <array>

#include "base/metrics.h"

namespace tarnwell::web {

struct WebMetrics {
  metrics::Gauge clientConnections;
  // Backend exchanges by the connection they went on: [0] newly dialled, [1] taken from the pool.
  std::array<metrics::Counter, 2> backendConnections;
};

}  // namespace tarnwell::web
