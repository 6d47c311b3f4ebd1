#pragma once

// The websocket pass-through: opens the websocket connection to the backend on the client's
// behalf, upgrades the client's connection with the backend's answer, and relays messages both
// ways, frame by frame, until either side ends. One instance, shared read-only by all requests.

#include <string>

#include "web/http.h"

namespace tarnwell::proxy {

class WebsocketHandler final : public web::Handler {
 public:
  // `serverName`: the X-Forwarded-Server value, as the forwarder uses it.
  explicit WebsocketHandler(std::string serverName) : serverName_(std::move(serverName)) {}

  // `r.url.host` holds the backend address (the decision handler put it there).
  boost::asio::awaitable<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override;

 private:
  std::string serverName_;
};

}  // namespace tarnwell::proxy
