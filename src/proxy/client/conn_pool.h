#pragma once

// Pooled stream connections to the agent (Unix-domain or TCP). Each worker has a pool of its own,
// used only on that worker's event loop: a FIFO queue of idle connections with room for `max`, the
// worker's share of the process's maximum; a taken connection belongs to its caller until given
// back, which closes it when it is marked unusable or when the queue is full.
//
// An idle connection is watched: a read is kept pending on it, and bytes or an end of stream that
// arrive while nobody asked anything (a second or late answer, an agent that went away) close it at
// once, so that they are never read as the answer to the next request line sent on it. The
// exchange that takes the connection goes on with that read as the first read of its answer, and
// refuses the connection when the watch has ended or the socket holds input that the watch has not
// been given yet.
//
// The pools of one process share a ConnLimit: the number of connections open to the agent at once,
// idle ones included. A take that finds no idle connection and no free slot waits, first come
// first served within its pool, until a connection is given back or closed, or its deadline.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/lazy_deadline.h"

namespace tarnwell::client {

namespace asio = boost::asio;

class ConnPool;
class ConnLimit;

// One pool's part in a ConnLimit. `open` is touched only on the pool's own event loop; the atomics
// are read by the other workers.
struct LimitMember {
  std::shared_ptr<ConnLimit> limit;
  asio::any_io_executor executor;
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

// The number of connections open to the agent across the pools of every worker. Taking and giving
// back a slot are atomic operations; the member list and its mutex serve only the wake-ups of
// pools whose takes wait, which happen while the limit is reached. Thread-safe.
class ConnLimit : public std::enable_shared_from_this<ConnLimit> {
 public:
  // max <= 0: no limit.
  static std::shared_ptr<ConnLimit> Make(int64_t max);

  int64_t Max() const { return max_; }
  int64_t Open() const { return open_.load(); }
  // Idle connections of every pool.
  int64_t IdleCount() const;

  // Adds a pool that runs on `executor`; Leave when the pool goes.
  std::shared_ptr<LimitMember> Join(ConnPool* pool, asio::any_io_executor executor);
  void Leave();

 private:
  friend struct LimitMember;
  friend class ConnPool;
  explicit ConnLimit(int64_t max) : max_(max) {}
  // Wakes the next pool, in turn, that has waiting takes (any thread).
  void WakeOne();
  // Asks another pool that holds idle connections to close one (any thread).
  void AskToShed(const LimitMember* asking);

  const int64_t max_;
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> waiting_{0};
  std::atomic<int64_t> memberCount_{0};
  mutable std::mutex mu_;  // guards members_ and next_
  std::vector<std::weak_ptr<LimitMember>> members_;
  std::size_t next_ = 0;
};

// The size of each read from an agent connection.
inline constexpr std::size_t kAgentReadSize = 4096;

// One connection to the agent.
struct AgentConn {
  explicit AgentConn(asio::any_io_executor ex)
      : socket(ex), deadline(ex, [this] {
          timedOut = true;
          boost::system::error_code ignored;
          socket.cancel(ignored);
        }) {}
  asio::generic::stream_protocol::socket socket;
  // Bounds the operation in progress: when it passes, the socket's operations are cancelled and
  // `timedOut` is set. The expiry runs on the event loop of the one worker that dialled and uses
  // the connection, so it never races with the coroutine's own use of the socket.
  LazyDeadline deadline;
  // Bounds the operations that follow until the guard ends (nothing when `at` is empty).
  ScopedDeadline Bound(std::optional<std::chrono::steady_clock::time_point> at) {
    if (at) timedOut = false;
    return ScopedDeadline(deadline, at);
  }
  bool timedOut = false;
  bool unusable = false;
  // The agent answered with a line over the limit: asking again on another connection would only
  // get the same answer.
  bool answerTooLong = false;
  bool idle = false;  // in the pool's idle queue
  ConnSlot slot;
  // Every read on the connection goes here, the watch's included.
  std::array<char, kAgentReadSize> readBuffer;
  // The request line of the exchange in progress, rewritten whole for each one.
  std::string requestLine;
  // The watch: the read started when the connection went idle. The exchange that takes the
  // connection awaits it with AwaitWatch and takes its outcome with TakeWatchOutcome.
  bool watchReading = false;
  bool watchEnded = false;  // its outcome is below, not taken yet
  boost::system::error_code watchError;
  std::size_t watchBytes = 0;
  asio::any_completion_handler<void()> watchWaiter;
};
using AgentConnPtr = std::shared_ptr<AgentConn>;

struct DialResult {
  AgentConnPtr conn;
  std::string error;  // set when conn is null
};

// Where and how to dial: "unix" when the address begins with "/", else "tcp" host:port.
struct DialTarget {
  std::string network;
  std::string address;
  std::chrono::milliseconds connectTimeout{0};  // 0: no limit
};
DialTarget ChooseDialTarget(const std::string& address, std::chrono::milliseconds connectTimeout);

// Waits for the watch of a connection, in progress, to end. The wait ends with the read, which
// the exchange's deadline bounds (its expiry cancels the socket's operations); the operation does
// not take cancellation of its own.
template <typename Token>
auto AwaitWatch(AgentConn& conn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&conn](auto handler) {
        // Swapped in: the move assignment of any_completion_handler in Boost 1.81 wraps its
        // argument in a new handler instead of taking it over, and recurses without end.
        asio::any_completion_handler<void()>(std::move(handler)).swap(conn.watchWaiter);
      },
      token);
}

// The outcome of an ended watch, once.
inline std::pair<boost::system::error_code, std::size_t> TakeWatchOutcome(AgentConn& conn) {
  conn.watchEnded = false;
  return {conn.watchError, conn.watchBytes};
}

// Connects one new connection (TCP_NODELAY on TCP). Every failure is an error value.
asio::awaitable<DialResult> Dial(const DialTarget& target);

using DialFn = std::function<asio::awaitable<DialResult>()>;

// "invalid capacity settings" when a pool, or the pools of the process together, cannot be made
// with these sizes: an initial size below 0, a maximum below 1, or an initial size above the
// maximum.
std::optional<std::string> CheckCapacity(int64_t initial, int64_t max);

class ConnPool {
 public:
  struct CreateResult {
    std::unique_ptr<ConnPool> pool;
    std::string error;  // set when pool is null
  };
  // Dials `initial` connections one after the other, each on a slot of `limit`, and keeps up to
  // `max` idle; with `max` 0 it keeps none and closes every connection given back. The sizes are
  // one worker's share of sizes that CheckCapacity accepted, and are not checked again. The pool
  // belongs to the event loop this runs on.
  static asio::awaitable<CreateResult> Create(int64_t initial, int64_t max, DialFn dial,
                                              std::shared_ptr<ConnLimit> limit);
  ~ConnPool();

  // The idle connection that has waited longest, or a new one; when every slot is taken, waits
  // for one until `deadline` (none: no limit).
  asio::awaitable<DialResult> Take(std::optional<std::chrono::steady_clock::time_point> deadline);
  // The idle connection that has waited longest, when one is there and no take waits; Take's
  // first choice, without a coroutine of its own.
  AgentConnPtr TakeIdle();
  // Gives a taken connection back.
  void Put(AgentConnPtr conn);
  std::size_t IdleCount() const { return idle_.size(); }

 private:
  friend class ConnLimit;
  // A take waiting for a connection; it lives in the waiting coroutine's frame.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    AgentConnPtr conn;     // handed over by Put
    bool granted = false;  // a connection, or a slot to dial on
  };

  ConnPool(std::size_t max, DialFn dial, std::shared_ptr<ConnLimit> limit,
           asio::any_io_executor executor);
  asio::awaitable<DialResult> dialOnSlot();
  void grant(AgentConnPtr conn);
  // Hands idle connections and free slots to the waiting takes, oldest first.
  void serveWaiters();
  // Closes the oldest idle connection when another pool waits for a slot.
  void shedIdle();
  void close(AgentConnPtr conn);
  // Queues an idle connection and watches it.
  void putIdle(AgentConnPtr conn);
  // Takes the oldest idle connection; its watch goes on, for the exchange to take over.
  AgentConnPtr takeIdle();
  void watch(const AgentConnPtr& conn);
  // Closes an idle connection whose watch saw bytes or the end of the stream.
  void unwatched(const AgentConn* conn);
  void noteIdle(std::memory_order order = std::memory_order_seq_cst) {
    member_->idle.store(static_cast<int64_t>(idle_.size()), order);
  }

  std::size_t max_;
  DialFn dial_;
  std::shared_ptr<LimitMember> member_;
  std::deque<AgentConnPtr> idle_;
  std::list<Waiter*> waiters_;
  // Cleared when the pool goes: a watch that ends later leaves it alone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnwell::client
