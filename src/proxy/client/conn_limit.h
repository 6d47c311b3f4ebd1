#pragma once

// The cap on connections open to the agent across the pools of every worker, idle ones included.
// A pool takes a slot before it dials and gives it back when the connection closes. Taking and
// giving back are atomic operations; a pool whose takes wait while the limit is reached is woken,
// on its own loop, when another pool frees a slot. Thread-safe.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell::client {

class ConnPool;
class ConnLimit;

// One pool's part in a ConnLimit. `open` is touched only on the pool's own event loop; the atomics
// are read by the other workers.
struct LimitMember {
  std::shared_ptr<ConnLimit> limit;
  boost::asio::any_io_executor executor;
  ConnPool* pool = nullptr;         // cleared when the pool goes; read on the pool's loop only
  int64_t open = 0;                 // connections of this pool that hold a slot
  std::atomic<int64_t> waiting{0};  // takes of this pool waiting for a connection
  std::atomic<int64_t> idle{0};     // idle connections of this pool

  // Takes a slot when one is free.
  bool TryAcquire();
  // Gives a slot back and wakes a waiting pool, if any.
  void Release();
  void AddWaiting(int64_t delta);
  // Whether takes of other pools wait for a slot.
  bool OthersWaiting() const;
  // Whether this pool holds more than its share of the slots.
  bool OverFairShare() const;
};

// The slot of one open connection: given back when the connection is closed or destroyed.
class ConnSlot {
 public:
  ConnSlot() = default;
  explicit ConnSlot(std::shared_ptr<LimitMember> member) : member_(std::move(member)) {}
  ConnSlot(ConnSlot&& o) noexcept = default;
  ConnSlot& operator=(ConnSlot&& o) noexcept {
    if (this != &o) {
      Reset();
      member_ = std::move(o.member_);
    }
    return *this;
  }
  ~ConnSlot() { Reset(); }
  void Reset() {
    if (member_) std::exchange(member_, nullptr)->Release();
  }

 private:
  std::shared_ptr<LimitMember> member_;
};

// The number of connections open to the agent across the pools of every worker. The member list
// and its mutex serve only the wake-ups of pools whose takes wait, which happen while the limit is
// reached.
class ConnLimit : public std::enable_shared_from_this<ConnLimit> {
 public:
  // max <= 0: no limit.
  static std::shared_ptr<ConnLimit> Make(int64_t max);

  int64_t Max() const { return max_; }
  int64_t Open() const { return open_.load(); }
  // Idle connections of every pool.
  int64_t IdleCount() const;

  // Adds a pool that runs on `executor`; Leave when the pool goes.
  std::shared_ptr<LimitMember> Join(ConnPool* pool, boost::asio::any_io_executor executor);
  void Leave();

  // Wakes the next pool, in turn, that has waiting takes (any thread).
  void WakeOne();
  // Asks another pool that holds idle connections to close one (any thread).
  void AskToShed(const LimitMember* asking);

 private:
  friend struct LimitMember;
  explicit ConnLimit(int64_t max) : max_(max) {}

  const int64_t max_;
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> waiting_{0};
  std::atomic<int64_t> memberCount_{0};
  mutable std::mutex mu_;  // guards members_ and next_
  std::vector<std::weak_ptr<LimitMember>> members_;
  std::size_t next_ = 0;
};

// "all N connections to the agent are in use": a take that found every slot taken.
std::string LimitReachedText(int64_t max);

}  // namespace tarnwell::client
