#pragma once

// A deadline that is cheap to move. Arm records the time and starts a timer wait only when none
// is pending that ends by then; a wait that ends before the recorded time waits again, and one
// that ends after it runs the expiry action. Disarm only forgets the time: the pending wait ends
// by itself later and finds nothing to do. For deadlines set again for every request or exchange,
// where a timer set and cancelled each time costs timer queue work, a cancelled handler to run and,
// when the loop is idle, a timerfd update.
//
// One event loop uses it (the executor given); the expiry action runs on that loop and never
// after the object is gone.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class LazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  LazyDeadline(const boost::asio::any_io_executor& ex, std::function<void()> onExpiry)
      : s_(std::make_shared<State>(ex, std::move(onExpiry))) {}
  ~LazyDeadline() {
    s_->deadline = kNever;
    s_->onExpiry = nullptr;
    s_->timer.cancel();
  }
  LazyDeadline(const LazyDeadline&) = delete;
  LazyDeadline& operator=(const LazyDeadline&) = delete;

  void Arm(Clock::time_point at) {
    s_->deadline = at;
    if (!s_->waiting || at < s_->waitingUntil) Wait(s_);
  }
  // Arms at `at` unless already armed for an earlier time.
  void ArmBy(Clock::time_point at) {
    if (at < s_->deadline) Arm(at);
  }
  void Disarm() { s_->deadline = kNever; }
  bool Armed() const { return s_->deadline != kNever; }

 private:
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  struct State {
    State(const boost::asio::any_io_executor& ex, std::function<void()> f)
        : timer(ex), onExpiry(std::move(f)) {}
    boost::asio::steady_timer timer;
    std::function<void()> onExpiry;
    Clock::time_point deadline = kNever;
    Clock::time_point waitingUntil = kNever;
    uint64_t generation =
        0;  // of the wait in progress; a replaced wait's handler finds it moved on
    bool waiting = false;
  };

  static void Wait(const std::shared_ptr<State>& s) {
    s->waiting = true;
    s->waitingUntil = s->deadline;
    const uint64_t generation = ++s->generation;
    s->timer.expires_at(s->deadline);  // cancels a wait this one replaces
    s->timer.async_wait([s, generation](const boost::system::error_code& ec) {
      if (generation != s->generation) return;
      s->waiting = false;
      if (ec || s->deadline == kNever) return;
      if (Clock::now() < s->deadline) {
        Wait(s);
        return;
      }
      s->deadline = kNever;
      if (s->onExpiry) {
        const auto f = s->onExpiry;  // the action may arm again
        f();
      }
    });
  }

  std::shared_ptr<State> s_;
};

// Bounds the operations of one scope with a LazyDeadline: arms it at `at` (when given) and
// disarms it at Disarm or at the end of the scope. The deadline must outlive the guard.
class ScopedDeadline {
 public:
  ScopedDeadline(LazyDeadline& deadline, std::optional<LazyDeadline::Clock::time_point> at)
      : deadline_(deadline), armed_(at.has_value()) {
    // A time already passed still goes through the timer: its expiry runs after the operation
    // about to start has been queued, and cancels it.
    if (at) deadline_.Arm(*at);
  }
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;
  ~ScopedDeadline() { Disarm(); }

  void Disarm() {
    if (!armed_) return;
    armed_ = false;
    deadline_.Disarm();
  }

 private:
  LazyDeadline& deadline_;
  bool armed_;
};

}  // namespace tarnwell
