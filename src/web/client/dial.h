#pragma once

// Opening TCP connections: resolving a host (an IP literal without a lookup) and connecting to its
// addresses in turn, with TCP_NODELAY on the connection made. The backend client's dialling
// (DialConn) words its failures. Runs on the caller's event loop; holds no state.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "base/result.h"

namespace tarnwell::web {

struct TcpDialError {
  boost::system::error_code ec;  // the lookup's, or the last connect's
  bool lookup = false;           // the lookup failed
};

// Connects `socket` to host:port. `stop` is asked after every wait; when it says so (the
// caller's time limit ran out or the caller was cancelled, and its action closed the socket or
// cancelled the resolver), no further address is tried and the error is operation_aborted.
boost::asio::awaitable<Status<TcpDialError>> ConnectTcp(boost::asio::ip::tcp::socket& socket,
                                                        boost::asio::ip::tcp::resolver& resolver,
                                                        const std::string& host,
                                                        const std::string& port,
                                                        const std::function<bool()>& stop);

}  // namespace tarnwell::web
