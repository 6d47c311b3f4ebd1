#pragma once

// A client connection taken over from the HTTP server (protocol upgrades): the socket and the
// bytes the server had already read past the request.

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace tarnwell::web {

class HijackedConn {
 public:
  HijackedConn(boost::asio::ip::tcp::socket s, std::string b)
      : socket(std::move(s)), buffered(std::move(b)) {}
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
};

}  // namespace tarnwell::web
