#pragma once

// The web layer's counts for one worker: the client connections its server holds, the requests it
// refused and its backend exchanges by connection reuse. Part of the worker's record
// (proxy/metrics.h); the server and the transport are given a pointer to it (null: not counted) and
// write it on the worker's thread only.

#include <array>
#include <string_view>

#include "base/metrics.h"

namespace tarnwell::web {

// The statuses the server answers itself, before any handler, to requests it refuses.
inline constexpr std::array<int, 6> kRefusedStatuses = {400, 405, 414, 417, 431, 501};
inline constexpr std::array<std::string_view, 6> kRefusedStatusNames = {"400", "405", "414",
                                                                        "417", "431", "501"};

struct WebMetrics {
  metrics::Gauge clientConnections;
  // Backend exchanges by the connection they went on: [0] newly dialled, [1] taken from the pool.
  std::array<metrics::Counter, 2> backendConnections;
  std::array<metrics::Counter, 6> refused;  // by kRefusedStatuses

  void CountRefused(int status) {
    for (std::size_t i = 0; i < kRefusedStatuses.size(); ++i)
      if (kRefusedStatuses[i] == status) refused[i].Add();
  }
};

}  // namespace tarnwell::web
