#pragma once

// A one-shot time limit on a piece of work: `onExpire` (which typically closes the sockets the work
// waits on) runs when the limit passes before Disarm or destruction. The timer lives on the given
// executor, the event loop of the coroutine doing the work, so the action never runs beside it.
// A limit of zero or less never expires. For limits set again for every request, see LazyDeadline.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tarnwell {

class Watchdog {
 public:
  Watchdog(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
           std::function<void()> onExpire)
      : timer_(ex), state_(std::make_shared<State>()) {
    if (limit.count() <= 0) return;
    state_->armed = true;
    state_->onExpire = std::move(onExpire);
    timer_.expires_after(limit);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || !state->armed) return;
      state->armed = false;
      state->expired = true;
      auto fn = std::move(state->onExpire);
      fn();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { Disarm(); }

  void Disarm() {
    if (!state_->armed) return;
    state_->armed = false;
    state_->onExpire = nullptr;
    timer_.cancel();
  }
  bool Expired() const { return state_->expired; }

 private:
  // Shared with the pending wait, which may complete after this object is gone.
  struct State {
    bool armed = false;
    bool expired = false;
    std::function<void()> onExpire;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell
