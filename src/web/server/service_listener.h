#pragma once

// A listener for the proxy's own small services (metrics, health): it accepts on one event loop
// and serves each connection there with the server's connection loop, under the time limits of
// its ServerOptions, one request at a time, letting the loop run everything else that is ready
// before each. It holds at most `maxConnections` at once: a connection past that takes the place
// of the one that has waited longest for a request with nothing of one received, which is
// closed; when every connection is busy with a request, the new one is closed as it comes
// (nothing waits in the backlog for a slot, and a scraper tries again at its next interval).
// Start binds at once (or takes a socket handed down), so that an address in use is a start-up
// error. Close, StopAccepting, Held, Port and Descriptor may be called from any thread; everything
// else happens on the loop.

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "web/server/server.h"

namespace tarnwell::web {

struct ServiceListenerOptions {
  std::string address;   // "host:port"; an empty host listens on every interface
  ServerOptions server;  // the handler and the limits; its address and metrics are not used
  std::size_t maxConnections = 8;
  // A listening socket to serve on instead of binding `address` (one handed down to us); the
  // listener owns it from then on.
  int listenFd = -1;
};

class ServiceListener {
 public:
  using StartResult = Result<std::unique_ptr<ServiceListener>>;
  // Binds and listens now; accepts once `ioc` runs. The handler must outlive the loop's work.
  static StartResult Start(boost::asio::io_context& ioc, ServiceListenerOptions options);
  ~ServiceListener();  // closes, as Close does

  // Stops accepting and closes the connections held, on the loop, soon after the call.
  void Close();
  // Stops accepting, soon after the call; idle connections are closed, and a request being read
  // or answered is answered with "Connection: close".
  void StopAccepting();
  // The connections held now; from any thread.
  std::size_t Held() const;
  // The port bound (the one the system picked for port 0).
  unsigned short Port() const;
  // The listening descriptor, to hand down to a process that takes over; valid until Close or
  // StopAccepting.
  int Descriptor() const;

 private:
  struct State;
  explicit ServiceListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell::web
