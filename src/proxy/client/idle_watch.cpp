#include "proxy/client/idle_watch.h"

#include "protocol/line_read.h"

namespace tarnwell::client {

namespace asio = boost::asio;

// The watch is a read, not a wait for readability, and the next exchange on the connection goes on
// with it rather than cancelling it: Asio re-arms the descriptor with an epoll_ctl for every wait
// it starts, and tries every read it starts once at once. A read started when the connection goes
// idle costs at most that one try, which the exchange's own first read would have made, and after
// an answer read into a LineBuffer (protocol/line_read.h) that found nothing after its line, not
// even that: the same system call looked for what came after the answer, an end of stream
// included, and anything later raises a readiness event that ends the watch. So watching adds no
// system call to an exchange, and when the answer arrives it is already read into the
// connection's buffer.
//
// The watch alone leaves a window: the event loop hands readiness to the reads of a socket only
// when it comes to that socket in its queue, so bytes that arrived while the connection was idle
// may not have reached the watch when a request takes the connection, in the turn that collected
// their readiness or before the loop has looked for it at all. The exchange therefore looks at
// the socket itself just before it writes its request line (client.cpp: a recv with MSG_PEEK,
// the one system call per exchange that the watch does not save, since nothing Asio offers tells
// whether readiness waits in its queue) and refuses a connection on which anything waits; the
// call asks on another connection. What comes after the request line went out is read as its
// answer: the line protocol has nothing that tells a stray line from the answer.
//
// The handler holds the connection weakly, so a closed connection can go, and looks at its state:
// the outcome of a taken connection's watch goes to its exchange, never to the pool, and a pool
// that has gone is not touched.
void StartWatch(const AgentConnPtr& conn, WatchOwner* owner, std::shared_ptr<const bool> alive) {
  if (conn->watchReading) return;
  conn->watchReading = true;
  conn->socket.async_read_some(
      protocol::LineReadBuffer(conn->readBuffer.data(), conn->readBuffer.size()),
      [owner, alive = std::move(alive), weak = std::weak_ptr<AgentConn>(conn)](
          const boost::system::error_code& ec, std::size_t n) {
        const AgentConnPtr c = weak.lock();
        if (!c) return;
        c->watchReading = false;
        c->watchEnded = true;
        c->watchError = ec;
        c->watchBytes = n;
        if (c->idle) {
          if (*alive && ec != asio::error::operation_aborted) owner->Unwatched(c.get());
          return;
        }
        if (c->watchWaiter) {
          auto waiter = std::move(c->watchWaiter);
          std::move(waiter)();
        }
      });
}

}  // namespace tarnwell::client
