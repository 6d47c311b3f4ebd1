#pragma once

// The websocket pass-through's tunnel: once both handshakes are done, relays messages both ways,
// frame by frame, each with its own type, until either side ends, and closes an idle tunnel. Both
// connections are used on the request's event loop only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "proxy/websocket.h"
#include "web/http/hijack.h"

namespace tarnwell::proxy::ws {

// The message bytes a tunnel relayed each way.
struct TunnelBytes {
  int64_t fromClient = 0, toClient = 0;
};

// Relays between `client` (its socket is taken) and `backend` until the tunnel ends;
// `backendLeftover` holds the backend's first bytes, read with its handshake answer. When the
// streams cannot be set up, `openFailed` is told why before both connections are closed. When the
// server ends the client's connection (a drain's time is up), both sides get a close with 1001.
boost::asio::awaitable<TunnelBytes> RunTunnel(
    web::HijackedConn& client, boost::asio::ip::tcp::socket backend, std::string backendLeftover,
    const WebsocketOptions& options, const std::function<void(std::string_view)>& openFailed);

}  // namespace tarnwell::proxy::ws
