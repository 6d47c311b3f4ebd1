#pragma once

// The client's side of cancelling a backend exchange: the connection that serves the client
// fires it when the client goes away, and the exchange in flight has registered what that closes.
// Used on one connection's executor only; not thread-safe.

#include <functional>

namespace tarnwell::web {

// Cancels an exchange in flight (the client went away). Used on one connection's executor.
class CancelSignal {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_; }
  // Registers what to run on Cancel (replacing the previous one); runs at once if already
  // cancelled. An empty function removes it.
  void OnCancel(std::function<void()> fn);

 private:
  bool cancelled_ = false;
  std::function<void()> fn_;
};

}  // namespace tarnwell::web
