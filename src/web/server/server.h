#pragma once

// The HTTP/1.1 server: a TCP listener handing each connection to one of several single-threaded
// event loops (workers), and one coroutine per connection serving the requests of a connection one
// after another through one Handler. It answers malformed and ambiguously framed requests itself
// (web/request_framing.h), frames responses (web/response_framing.h: Content-Length for small
// complete bodies, chunked otherwise, Date, sniffed Content-Type), and offers flush, connection
// take-over and close notification to the handler (web/server_writer.h). The listener is in
// listener.cpp, the connection loop in connection.cpp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "web/http/http.h"
#include "web/http/url.h"
#include "web/server/diagnostic.h"
#include "web/server/shutdown.h"

namespace tarnwell::web {

struct WebMetrics;  // web/metrics.h

// Told of every request the server answers itself before any handler: a head it could not read
// (400, 431) or one it refuses (web/request_framing.h). Called on the connection's worker thread;
// must not block.
class RefusalObserver {
 public:
  virtual ~RefusalObserver() = default;
  // `r` holds what was read of the request (method and target may be empty) and its remote
  // address; `bodyBytes` is the size of the answer's body.
  virtual void Refused(const Request& r, std::chrono::system_clock::time_point at, int status,
                       std::size_t bodyBytes) = 0;
};

struct ServerOptions {
  std::string address;  // "host:port"; an empty host listens on every interface
  Handler* handler = nullptr;
  std::size_t maxHeaderBytes = (1 << 20) + 4096;
  // Time to receive a request's header block, idle keep-alive time included; 0: none.
  std::chrono::milliseconds readHeaderTimeout{0};
  // Longest wait for the next bytes of a request body; then the connection is closed (the
  // handler's body read fails); 0: none.
  std::chrono::milliseconds bodyTimeout{0};
  // Longest a write to the client may make no progress; then the connection is closed; 0: none.
  std::chrono::milliseconds writeTimeout{0};
  // Accepted connections held at once; 0: no limit.
  std::size_t maxConnections = 0;
  std::chrono::seconds tcpKeepAlive{180};
  // Counts the connections held and the requests refused; null: not counted. Replaced by each
  // worker's.
  WebMetrics* metrics = nullptr;
  // Told of the requests refused; null: nobody. Shared by every worker.
  RefusalObserver* refusals = nullptr;
  // A listening socket to serve on instead of binding `address` (one handed down to us); the
  // server owns it from then on.
  int listenFd = -1;
  // SO_REUSEPORT on the socket bound for `address`: another process may listen there at once.
  bool reusePort = false;
  // Called once the socket listens (connections wait in its backlog from then on), before the
  // first is accepted, with the listening descriptor; on the calling thread of ListenAndServe.
  std::function<void(int)> onListening;
  // Longest a drain waits for the open connections to end before it closes them; 0: no limit.
  std::chrono::milliseconds shutdownTimeout{30'000};
  // What a connection idle when the drain begins has left to send its next request.
  std::chrono::milliseconds drainIdleGrace{1'000};
};

// A drain that ended serving: the connections that were still open at its deadline and were
// closed.
struct Drained {
  std::size_t closedAtDeadline = 0;
};
// How serving ended: a drain, or an error (the listener failed).
using ServeResult = Result<Drained>;

// One event loop, run by one thread, and the handler of the connections it serves. A worker's
// connections and everything they use (pools, timers) stay on its loop.
struct Worker {
  boost::asio::io_context* ioc = nullptr;
  Handler* handler = nullptr;
  WebMetrics* metrics = nullptr;  // the worker's counts; null: not counted
};

// Listens on the first worker's loop and serves on all of them, each on a thread of its own (the
// first on the calling thread), until the listener fails or `shutdown` (when given) has drained
// the server: the listener is closed at once, idle connections soon after, busy ones after their
// answer (which says "Connection: close"), and at options.shutdownTimeout whatever is left. Then
// the loops are stopped. `options.handler` and
// `options.metrics` are replaced by each worker's.
ServeResult ListenAndServe(const std::vector<Worker>& workers, const ServerOptions& options,
                           Shutdown* shutdown = nullptr);

// Serves one accepted connection until it ends (the listener does this for every connection;
// fuzzing and tests call it on a socket of their own).
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const ServerOptions& options);

}  // namespace tarnwell::web
