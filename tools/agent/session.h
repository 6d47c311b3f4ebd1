#pragma once

// One connection from the proxy: request lines in, one answer line out for each, until the peer
// closes. The coroutine owns the socket and every buffer it uses; run it on the loop the socket
// belongs to.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "agent/server_context.h"

namespace tarnwell::agent {

boost::asio::awaitable<void> Serve(boost::asio::generic::stream_protocol::socket socket,
                                   ServerContext& context);

}  // namespace tarnwell::agent
