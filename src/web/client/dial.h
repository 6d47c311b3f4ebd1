#pragma once

// Opening TCP connections: resolving a host (an IP literal without a lookup) and connecting to its
// addresses in turn, with TCP_NODELAY on the connection made. Shared by the backend client and the
// websocket pass-through, which each keep their own time limit and error texts. Runs on the
// caller's event loop; holds no state.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

namespace tarnwell::web {

struct TcpDialResult {
  boost::system::error_code error;  // the lookup's, or the last connect's
  bool lookupFailed = false;        // the error is the lookup's
};

// Connects `socket` to host:port. `stop` is asked after every wait; when it says so (the
// caller's time limit ran out or the caller was cancelled, and its action closed the socket or
// cancelled the resolver), no further address is tried and the error is operation_aborted.
boost::asio::awaitable<TcpDialResult> ConnectTcp(boost::asio::ip::tcp::socket& socket,
                                                 boost::asio::ip::tcp::resolver& resolver,
                                                 const std::string& host, const std::string& port,
                                                 const std::function<bool()>& stop);

}  // namespace tarnwell::web
