/*
 * Scans the per-worker counts from just past the last pick, stopping early at an idle worker;
 * needs at least one worker.
 */
#include "web/server/connection_limiter.h"

namespace tarnwell::web {

std::size_t ConnectionLimiter::Pick() {
  const std::size_t n = perWorker_.size();
  std::size_t best = next_ % n, bestHeld = perWorker_[best].load(std::memory_order_relaxed);
  for (std::size_t k = 1; k < n && bestHeld > 0; ++k) {
    const std::size_t i = (next_ + k) % n;
    const std::size_t h = perWorker_[i].load(std::memory_order_relaxed);
    if (h < bestHeld) best = i, bestHeld = h;
  }
  // May equal n, which the next call's modulo wraps: after worker 2 of 3, the scan starts at 0.
  next_ = best + 1;
  return best;
}

}  // namespace tarnwell::web
