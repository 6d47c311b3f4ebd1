#pragma once

// Bounds the socket operations of one agent connection: when the deadline passes before Disarm,
// the socket's pending operations are cancelled and `timedOut` is set. The expiry runs on the
// event loop of the connection, the one worker that dialled and uses it, so it never races with
// the coroutine's own use of the socket.

#include "proxy/client/conn_pool.h"

namespace tarnwell::client {

class Deadline {
 public:
  Deadline(const AgentConnPtr& conn,
           std::optional<std::chrono::steady_clock::time_point> deadline)
      : conn_(conn) {
    if (!deadline) return;
    armed_ = true;
    conn->timedOut = false;
    // A deadline already passed still goes through the timer: its expiry runs after the
    // operation about to start has been queued, and cancels it.
    conn->deadline.Arm(*deadline);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { Disarm(); }

  void Disarm() {
    if (!armed_) return;
    armed_ = false;
    conn_->deadline.Disarm();
  }

 private:
  AgentConnPtr conn_;
  bool armed_ = false;
};

}  // namespace tarnwell::client
