#pragma once

// The client side of the websocket pass-through's handshake: checking the client's upgrade
// request, the error answer to a bad one, and the 101 answer that carries the backend's headers.
// Also the Sec-WebSocket-Accept value both handshakes check. Pure functions but for the error
// answer, written on the request's own writer.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/http.h"

namespace tarnwell::proxy::ws {

// The RFC 6455 Sec-WebSocket-Accept value of a key.
std::string AcceptValue(std::string_view key);

struct HandshakeError {
  int status;
  std::string text;
};

// Why the client's request is no websocket handshake we can take; nullopt when it is one.
std::optional<HandshakeError> ValidateClientHandshake(const web::Request& r);

// The answer to a refused client handshake.
boost::asio::awaitable<void> WriteHandshakeError(web::ResponseWriter& w, int status);

// The 101 answer to the client, carrying the backend's remaining headers.
std::string SwitchingProtocols(std::string_view clientKey, const web::Headers& backend);

}  // namespace tarnwell::proxy::ws
