#pragma once

// Deadlines that are cheap to move. Arm records the time and starts a timer wait only when none
// is pending that ends by then; a wait that ends before the recorded time waits again, and one
// that ends after it runs the expiry action. Disarm only forgets the time: the pending wait ends
// by itself later and finds nothing to do. For deadlines set again for every request or exchange,
// where a timer set and cancelled each time costs timer queue work, a cancelled handler to run and,
// when the loop is idle, a timerfd update.
//
// LazyDeadlines<N> keeps N such deadlines on one timer (one wait, for the earliest of them), for
// an owner with several limits of its own; its action is told which deadline ran out.
// LazyDeadline is the one-deadline form.
//
// One event loop uses them (the executor given); the expiry action runs on that loop and never
// after the object is gone.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace tarnwell {

namespace lazy_deadline_detail {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNever = Clock::time_point::max();

template <std::size_t N, class Action>
class Deadlines {
 public:
  Deadlines(const boost::asio::any_io_executor& ex, Action onExpiry)
      : s_(std::make_shared<State>(ex, std::move(onExpiry))) {}
  ~Deadlines() {
    s_->deadline.fill(kNever);
    s_->onExpiry = nullptr;
    s_->alive = false;
    s_->timer.cancel();
  }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  void Arm(std::size_t i, Clock::time_point at) {
    s_->deadline[i] = at;
    if (!s_->waiting || at < s_->waitingUntil) Wait(s_);
  }
  void ArmBy(std::size_t i, Clock::time_point at) {
    if (at < s_->deadline[i]) Arm(i, at);
  }
  void Disarm(std::size_t i) { s_->deadline[i] = kNever; }
  bool Armed(std::size_t i) const { return s_->deadline[i] != kNever; }
  // True while the owner exists; for a handler that may run after it is gone. Shares the
  // deadlines' own allocation.
  std::shared_ptr<const bool> Alive() const { return {s_, &s_->alive}; }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, Action f) : timer(ex), onExpiry(std::move(f)) {
      deadline.fill(kNever);
    }
    boost::asio::steady_timer timer;
    Action onExpiry;
    std::array<Clock::time_point, N> deadline;
    Clock::time_point waitingUntil = kNever;
    // Of the wait in progress; a replaced wait's handler finds it moved on.
    uint64_t generation = 0;
    bool waiting = false;
    bool alive = true;

    Clock::time_point Earliest() const {
      Clock::time_point t = kNever;
      for (const auto d : deadline) t = d < t ? d : t;
      return t;
    }
  };

  static void Wait(const std::shared_ptr<State>& s) {
    s->waiting = true;
    s->waitingUntil = s->Earliest();
    const uint64_t generation = ++s->generation;
    s->timer.expires_at(s->waitingUntil);  // cancels a wait this one replaces
    s->timer.async_wait([s, generation](const boost::system::error_code& ec) {
      if (generation != s->generation) return;
      s->waiting = false;
      if (ec) return;
      const auto now = Clock::now();
      for (std::size_t i = 0; i < N; ++i) {
        if (s->deadline[i] > now) continue;
        s->deadline[i] = kNever;
        if (!s->onExpiry) continue;
        const auto f = s->onExpiry;  // the action may arm again, or end the owner
        if constexpr (N == 1) {
          f();
        } else {
          f(i);
        }
      }
      if (!s->waiting && s->Earliest() != kNever) Wait(s);
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace lazy_deadline_detail

template <std::size_t N>
using LazyDeadlines = lazy_deadline_detail::Deadlines<N, std::function<void(std::size_t)>>;

class LazyDeadline {
 public:
  using Clock = lazy_deadline_detail::Clock;

  LazyDeadline(const boost::asio::any_io_executor& ex, std::function<void()> onExpiry)
      : d_(ex, std::move(onExpiry)) {}

  void Arm(Clock::time_point at) { d_.Arm(0, at); }
  // Arms at `at` unless already armed for an earlier time.
  void ArmBy(Clock::time_point at) { d_.ArmBy(0, at); }
  void Disarm() { d_.Disarm(0); }
  bool Armed() const { return d_.Armed(0); }

 private:
  lazy_deadline_detail::Deadlines<1, std::function<void()>> d_;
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
