#pragma once

// One stream connection to the agent (Unix-domain or TCP), owned by the worker that dialled it:
// idle in its pool's queue, or taken by the one exchange that uses it. Used on that worker's event
// loop only.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/lazy_deadline.h"
#include "proxy/client/conn_limit.h"

namespace tarnwell::client {

// The size of each read from an agent connection.
inline constexpr std::size_t kAgentReadSize = 4096;

struct AgentConn {
  explicit AgentConn(boost::asio::any_io_executor ex)
      : socket(ex), deadline(ex, [this] {
          timedOut = true;
          boost::system::error_code ignored;
          socket.cancel(ignored);
        }) {}
  boost::asio::generic::stream_protocol::socket socket;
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
  // The watch (proxy/client/idle_watch.h): the read started when the connection went idle.
  bool watchReading = false;
  bool watchEnded = false;  // its outcome is below, not taken yet
  boost::system::error_code watchError;
  std::size_t watchBytes = 0;
  boost::asio::any_completion_handler<void()> watchWaiter;
};
using AgentConnPtr = std::shared_ptr<AgentConn>;

}  // namespace tarnwell::client
