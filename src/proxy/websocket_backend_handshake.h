#pragma once

// The backend side of the websocket pass-through's handshake: the request target and headers the
// backend gets, the key it is sent, and the handshake itself on a connection the backend client
// opens (Transport::DialTunnel: direct, or through the forward proxy), up to the backend's answer,
// accepting or refusing. Runs on the request's event loop; the answer owns the backend connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "web/client/backend_error.h"
#include "web/http/http.h"

namespace tarnwell::web {
class Transport;
}

namespace tarnwell::proxy::ws {

// What the backend made of the handshake: no answer (failure), an acceptance, or a refusal.
struct BackendAnswer {
  std::optional<web::TransportError> failure;
  bool accepted = false;
  std::optional<boost::asio::ip::tcp::socket> socket;
  std::string leftover;  // bytes read past an accepting answer: the backend's first frames
  web::Headers header;   // the answer's headers, names as the backend wrote them
  int status = 0;
  std::string statusLine;
  std::string refusal;  // a refusing answer's head and the start of its body, to pass on
};

// The origin-form target the backend gets for the client's raw target.
std::string RequestTarget(std::string_view rawTarget);

// The headers the backend handshake carries besides Host and the ones the handshake itself
// defines. A copy of the client's fields that shares their storage: a large head is not held twice
// while the backend answers. `trustClient` as for RewriteForwardingHeaders.
web::Headers BackendHeaders(const web::Request& r, const std::string& serverName,
                            bool trustClient = true);

// A new Sec-WebSocket-Key value: 16 bytes from the system's random source, in base64 (RFC 6455
// section 4.1).
std::string NewHandshakeKey();

// Has `transport` open the connection to `address` (through its forward proxy when one applies),
// sends the handshake and reads the answer, all within 45 seconds. `host` goes in the Host field
// (the address when empty). With `headOnly` (the client asked with HEAD) a refusal is passed on
// without its body.
boost::asio::awaitable<BackendAnswer> BackendHandshake(web::Transport& transport,
                                                       const std::string& address,
                                                       const std::string& target,
                                                       std::string_view host,
                                                       const web::Headers& set, bool headOnly);

}  // namespace tarnwell::proxy::ws
