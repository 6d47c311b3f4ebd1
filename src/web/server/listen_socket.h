#pragma once

// Opens a listening TCP socket: bound to "host:port" (an empty host: every interface, IPv4 and
// IPv6), or taken over from a descriptor handed down to the process. Used by the server's
// listener and by the listener of the proxy's own services, so that both read an address the
// same way and fail with the same texts ("listen tcp ADDRESS: bind: address already in use").

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/result.h"

namespace tarnwell::web {

using ListenResult = Result<boost::asio::ip::tcp::acceptor>;

// Binds `address` and listens; `reusePort` sets SO_REUSEPORT first.
ListenResult Listen(boost::asio::io_context& ioc, const std::string& address, bool reusePort);

// Serves on the listening socket `fd`, which the acceptor owns from then on.
ListenResult Adopt(boost::asio::io_context& ioc, int fd);

}  // namespace tarnwell::web
