#pragma once

// Pooled stream connections to the agent (Unix-domain or TCP). The pool keeps a FIFO queue of idle
// connections with room for `max`; a taken connection belongs to its caller until given back, which
// closes it when it is marked unusable or when the queue is full. Safe to use from any thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "web/lazy_deadline.h"

namespace tarnwell::client {

namespace asio = boost::asio;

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
  // `timedOut` is set.
  web::LazyDeadline deadline;
  bool timedOut = false;
  bool unusable = false;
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

// Connects one new connection (TCP_NODELAY on TCP).
asio::awaitable<DialResult> Dial(const DialTarget& target);

using DialFn = std::function<asio::awaitable<DialResult>()>;

class ConnPool {
 public:
  struct CreateResult {
    std::unique_ptr<ConnPool> pool;
    std::string error;  // set when pool is null
  };
  // Checks the sizes, then dials `initial` connections one after the other.
  static asio::awaitable<CreateResult> Create(int64_t initial, int64_t max, DialFn dial);

  // The idle connection that has waited longest, or a new one.
  asio::awaitable<DialResult> Take();
  // Gives a taken connection back.
  void Put(AgentConnPtr conn);
  std::size_t IdleCount() const;

 private:
  ConnPool(std::size_t max, DialFn dial) : max_(max), dial_(std::move(dial)) {}
  std::size_t max_;
  DialFn dial_;
  mutable std::mutex mu_;
  std::deque<AgentConnPtr> idle_;
};

}  // namespace tarnwell::client
