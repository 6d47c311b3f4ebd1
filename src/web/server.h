#pragma once

// The HTTP/1.1 server: a TCP listener and one coroutine per connection, each on its own strand,
// serving the requests of a connection one after another through one Handler. It answers
// malformed and ambiguously framed requests itself, frames responses (Content-Length for small
// complete bodies, chunked otherwise), adds Date, sniffs Content-Type, and offers flush,
// connection take-over and close notification to the handler.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "web/http.h"

namespace tarnwell::web {

struct ServerOptions {
  std::string address;  // "host:port"; an empty host listens on every interface
  Handler* handler = nullptr;
  std::size_t maxHeaderBytes = (1 << 20) + 4096;
  // Time to receive a request's header block, idle keep-alive time included; 0: none.
  std::chrono::milliseconds readHeaderTimeout{0};
  // Accepted connections held at once; 0: no limit.
  std::size_t maxConnections = 0;
  std::chrono::seconds tcpKeepAlive{180};
};

// Listens and serves on `ioc` with `threads` threads until the listener fails; gives the error.
std::string ListenAndServe(boost::asio::io_context& ioc, std::size_t threads,
                           const ServerOptions& options);

// Serves one accepted connection until it ends (the listener does this for every connection;
// fuzzing and tests call it on a socket of their own).
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const ServerOptions& options);

// Splits "host:port" ("[v6]:port" too); false when there is no port.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

// The date in the form of the Date header ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace tarnwell::web
