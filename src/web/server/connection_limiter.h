#pragma once

// Counts the connections held, in all and per worker. The accept loop (one coroutine on the first
// worker's loop) waits while the limit is reached and gives each new connection to the worker
// holding the fewest; each connection's coroutine, on its own worker's thread, gives its count
// back when it ends. The counts are atomic for that reason; Pick is for the accept loop alone.

#include <atomic>
#include <cstddef>
#include <vector>

namespace tarnwell::web {

class ConnectionLimiter {
 public:
  // `max` 0: no limit.
  ConnectionLimiter(std::size_t workers, std::size_t max) : perWorker_(workers), max_(max) {}

  // Whether as many connections are held as the limit allows.
  bool Full() const { return max_ > 0 && held_.load() >= max_; }
  std::size_t Held() const { return held_.load(); }

  // The worker for the next connection: the one holding the fewest, equally loaded ones in turn.
  std::size_t Pick();

  void Acquire(std::size_t worker) {
    held_.fetch_add(1);
    perWorker_[worker].fetch_add(1, std::memory_order_relaxed);
  }
  void Release(std::size_t worker) {
    perWorker_[worker].fetch_sub(1, std::memory_order_relaxed);
    held_.fetch_sub(1);
  }

 private:
  std::atomic<std::size_t> held_{0};
  std::vector<std::atomic<std::size_t>> perWorker_;
  std::size_t max_ = 0;
  std::size_t next_ = 0;  // round-robin start among equally loaded workers
};

}  // namespace tarnwell::web
