#pragma once

// Bounds the socket operations of one agent connection: when the deadline passes before Disarm,
// the socket's pending operations are cancelled and `timedOut` is set. The handler runs on the
// executor of the coroutine that armed it, so it never races with that coroutine's own use of
// the socket.

#include <boost/asio/bind_executor.hpp>

#include "proxy/client/conn_pool.h"

namespace tarnwell::client {

class Deadline {
 public:
  Deadline(const AgentConnPtr& conn,
           std::optional<std::chrono::steady_clock::time_point> deadline,
           const asio::any_io_executor& ex)
      : conn_(conn) {
    if (!deadline) return;
    armed_ = true;
    conn->timedOut = false;
    const uint64_t generation = ++conn->generation;
    // A deadline already passed still goes through the timer: its handler runs after the
    // operation about to start has been queued, and cancels it.
    conn->timer.expires_at(*deadline);
    conn->timer.async_wait(asio::bind_executor(
        ex, [weak = std::weak_ptr<AgentConn>(conn), generation](boost::system::error_code ec) {
          if (ec) return;
          const AgentConnPtr c = weak.lock();
          if (!c || c->generation != generation) return;
          c->timedOut = true;
          boost::system::error_code ignored;
          c->socket.cancel(ignored);
        }));
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { Disarm(); }

  void Disarm() {
    if (!armed_) return;
    armed_ = false;
    ++conn_->generation;
    conn_->timer.cancel();
  }

 private:
  AgentConnPtr conn_;
  bool armed_ = false;
};

}  // namespace tarnwell::client
