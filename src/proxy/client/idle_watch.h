#pragma once

// The watch of idle agent connections: a read kept pending on a connection while it waits in its
// pool's queue. Bytes or an end of stream that arrive while nobody asked anything (a second or
// late answer, an agent that went away) end it, and the pool closes the connection at once, so
// that they are never read as the answer to the next request line sent on it. The exchange that
// takes the connection goes on with that read as the first read of its answer. Used on the
// connection's event loop only.

#include <boost/asio/async_result.hpp>
#include <memory>
#include <utility>

#include "proxy/client/agent_conn.h"

namespace tarnwell::client {

// Told of an idle connection whose watch saw bytes or the end of the stream.
class WatchOwner {
 public:
  virtual void Unwatched(const AgentConn* conn) = 0;

 protected:
  ~WatchOwner() = default;
};

// Starts the watch of a connection that has gone idle, unless one is in progress. `owner` is told
// when the watch ends while the connection is still idle, and only while `alive` holds true; a
// connection taken meanwhile gets the outcome for its exchange (AwaitWatch, TakeWatchOutcome).
void StartWatch(const AgentConnPtr& conn, WatchOwner* owner, std::shared_ptr<const bool> alive);

// Waits for the watch of a connection, in progress, to end. The wait ends with the read, which
// the exchange's deadline bounds (its expiry cancels the socket's operations); the operation does
// not take cancellation of its own.
template <typename Token>
auto AwaitWatch(AgentConn& conn, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [&conn](auto handler) {
        // Swapped in: the move assignment of any_completion_handler in Boost 1.81 wraps its
        // argument in a new handler instead of taking it over, and recurses without end.
        boost::asio::any_completion_handler<void()>(std::move(handler)).swap(conn.watchWaiter);
      },
      token);
}

// The outcome of an ended watch, once.
inline std::pair<boost::system::error_code, std::size_t> TakeWatchOutcome(AgentConn& conn) {
  conn.watchEnded = false;
  return {conn.watchError, conn.watchBytes};
}

}  // namespace tarnwell::client
