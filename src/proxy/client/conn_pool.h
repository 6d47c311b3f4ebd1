#pragma once

// Pooled stream connections to the agent (Unix-domain or TCP). Each worker has a pool of its own,
// used only on that worker's event loop: a FIFO queue of idle connections with room for `max`, the
// worker's share of the process's maximum; a taken connection belongs to its caller until given
// back, which closes it when it is marked unusable or when the queue is full.
//
// An idle connection is watched (proxy/client/idle_watch.h): input that arrives while it waits
// closes it. The exchange that takes the connection refuses it when the watch has ended or the
// socket holds input that the watch has not been given yet.
//
// The pools of one process share a ConnLimit (proxy/client/conn_limit.h): the number of
// connections open to the agent at once, idle ones included. A take that finds no idle connection
// and no free slot waits, first come first served within its pool, until a connection is given
// back or closed, or its deadline. The pool neither dials (its DialFn does) nor ages idle
// connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "proxy/client/agent_conn.h"
#include "proxy/client/agent_dial.h"
#include "proxy/client/conn_limit.h"
#include "proxy/client/idle_watch.h"

namespace tarnwell::client {

// "invalid capacity settings" when a pool, or the pools of the process together, cannot be made
// with these sizes: an initial size below 0, a maximum below 1, or an initial size above the
// maximum.
Status<> CheckCapacity(int64_t initial, int64_t max);

class ConnPool final : private WatchOwner {
 public:
  // Dials `initial` connections one after the other, each on a slot of `limit`, and keeps up to
  // `max` idle; with `max` 0 it keeps none and closes every connection given back. The sizes are
  // one worker's share of sizes that CheckCapacity accepted, and are not checked again. The pool
  // belongs to the event loop this runs on.
  static boost::asio::awaitable<Result<std::unique_ptr<ConnPool>>> Create(
      int64_t initial, int64_t max, DialFn dial, std::shared_ptr<ConnLimit> limit);
  ~ConnPool();

  // The idle connection that has waited longest, or a new one; when every slot is taken, waits
  // for one until `deadline` (none: no limit).
  boost::asio::awaitable<Result<AgentConnPtr>> Take(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  // The idle connection that has waited longest, when one is there and no take waits; Take's
  // first choice, without a coroutine of its own.
  AgentConnPtr TakeIdle();
  // Gives a taken connection back.
  void Put(AgentConnPtr conn);
  std::size_t IdleCount() const { return idle_.size(); }
  // The idle count, kept for readers on other threads.
  const std::atomic<int64_t>& IdleGauge() const { return member_->idle; }

 private:
  friend class ConnLimit;
  // A take waiting for a connection; it lives in the waiting coroutine's frame.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    AgentConnPtr conn;     // handed over by Put
    bool granted = false;  // a connection, or a slot to dial on
  };

  ConnPool(std::size_t max, DialFn dial, std::shared_ptr<ConnLimit> limit,
           boost::asio::any_io_executor executor);
  boost::asio::awaitable<Result<AgentConnPtr>> dialOnSlot();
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
  // Closes an idle connection whose watch saw bytes or the end of the stream.
  void Unwatched(const AgentConn* conn) override;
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
