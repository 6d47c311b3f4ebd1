// LazyDeadline: when its action runs, and that it never runs once disarmed or destroyed.

#include "base/lazy_deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace tarnwell::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fixture {
  boost::asio::io_context ioc;
  std::vector<Clock::time_point> fired;
  std::unique_ptr<LazyDeadline> d =
      std::make_unique<LazyDeadline>(ioc.get_executor(), [this] { fired.push_back(Clock::now()); });
};

// Moving the deadline on before it passes: the action runs once, not before the last time set.
TEST(LazyDeadline, RunsOnceAtTheLastTimeSet) {
  Fixture f;
  const auto start = Clock::now();
  f.d->Arm(start + 20ms);
  boost::asio::post(f.ioc, [&] { f.d->Arm(start + 60ms); });
  f.ioc.run();
  ASSERT_EQ(f.fired.size(), 1u);
  EXPECT_GE(f.fired[0], start + 60ms);
}

// A deadline earlier than the wait in progress is not held up by it.
TEST(LazyDeadline, EarlierDeadlineReplacesTheWait) {
  Fixture f;
  const auto start = Clock::now();
  f.d->Arm(start + 10s);
  f.d->Arm(start + 10ms);
  f.ioc.run();  // the 10 s wait was replaced: run returns after the early expiry
  ASSERT_EQ(f.fired.size(), 1u);
  EXPECT_GE(f.fired[0], start + 10ms);
  EXPECT_LT(f.fired[0], start + 10s);
}

TEST(LazyDeadline, DisarmedOrDestroyedNeverRuns) {
  {
    Fixture f;
    f.d->Arm(Clock::now() + 10ms);
    f.d->Disarm();
    f.ioc.run();  // the wait ends by itself
    EXPECT_TRUE(f.fired.empty());
    EXPECT_FALSE(f.d->Armed());
  }
  {
    Fixture f;
    f.d->Arm(Clock::now() + 10ms);
    f.d.reset();
    f.ioc.run();
    EXPECT_TRUE(f.fired.empty());
  }
}

// Armed again from its own action, and again after a disarm: each arming runs it once.
TEST(LazyDeadline, CanBeArmedAgainAfterExpiryAndDisarm) {
  Fixture f;
  int rounds = 0;
  f.d = std::make_unique<LazyDeadline>(f.ioc.get_executor(), [&] {
    f.fired.push_back(Clock::now());
    if (++rounds < 3) f.d->Arm(Clock::now() + 5ms);
  });
  f.d->Arm(Clock::now() + 5ms);
  f.ioc.run();
  EXPECT_EQ(f.fired.size(), 3u);

  f.ioc.restart();
  f.d->Arm(Clock::now() + 5ms);
  f.d->Disarm();
  f.d->Arm(Clock::now() + 10ms);
  f.ioc.run();
  EXPECT_EQ(f.fired.size(), 4u);
}

}  // namespace
}  // namespace tarnwell::web
