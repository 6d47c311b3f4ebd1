#pragma once

// A client connection taken over from the HTTP server (protocol upgrades): the socket and the
// bytes the server had already read past the request. The server still counts the connection
// until the handler that took it returns, and may have to end it (a drain's time is up): the new
// owner says how through OnServerClosing.

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

namespace tarnwell::web {

class HijackedConn {
 public:
  HijackedConn(boost::asio::ip::tcp::socket s, std::string b,
               std::function<void()>* goingAway = nullptr)
      : socket(std::move(s)), buffered(std::move(b)), goingAway_(goingAway) {}
  boost::asio::ip::tcp::socket socket;
  std::string buffered;

  // What the server runs, on the connection's loop, to end the connection; an empty function
  // removes it. Valid while the handler that took the connection runs.
  void OnServerClosing(std::function<void()> fn) {
    if (goingAway_) *goingAway_ = std::move(fn);
  }

 private:
  std::function<void()>* goingAway_;
};

}  // namespace tarnwell::web
