#pragma once

// The websocket pass-through: opens the websocket connection to the backend on the client's
// behalf, upgrades the client's connection with the backend's answer, and relays messages both
// ways, frame by frame, until either side ends. Proxy::Run builds one per worker; it is read-only
// after construction and used on that worker's thread only.

#include <chrono>
#include <string>

#include "base/metrics.h"
#include "log/logger.h"
#include "web/http/http.h"

namespace tarnwell::web {
class Transport;
}

namespace tarnwell::proxy {

struct WebsocketOptions {
  // A tunnel with no frame in either direction for this long is closed, both sides getting a
  // close with code 1001; 0: none.
  std::chrono::milliseconds idleTimeout{0};
  // Longest a write to the client (an answer or a frame) may make no progress; then its
  // connection is closed; 0: none.
  std::chrono::milliseconds writeTimeout{0};
  // The client's own forwarding headers are kept (see RewriteForwardingHeaders).
  bool trustForwardedHeaders = true;
  // Counts the tunnels open; null: not counted.
  metrics::Gauge* tunnels = nullptr;
  // Where the pass-through and its tunnels log, and whose level decides whether debug entries are
  // made; a default handle logs nothing.
  logging::FieldLogger log;
};

class WebsocketHandler final : public web::Handler {
 public:
  // `transport` opens the backend connections; `serverName`: the X-Forwarded-Server value, as
  // the forwarder uses it.
  WebsocketHandler(web::Transport& transport, std::string serverName, WebsocketOptions options = {})
      : transport_(transport), serverName_(std::move(serverName)), options_(options) {}

  // `r.url.host` holds the backend address (redirectionMiddleware put it there).
  boost::asio::awaitable<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override;

 private:
  web::Transport& transport_;
  std::string serverName_;
  WebsocketOptions options_;
};

}  // namespace tarnwell::proxy
