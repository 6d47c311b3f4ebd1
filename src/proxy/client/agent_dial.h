#pragma once

// Dialling the agent: the target an address names, and the connect of one new connection, over a
// Unix-domain socket or TCP (resolved and connected as the backend client does, web/client/dial.h).
// Runs on the caller's event loop; holds no state.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "proxy/client/agent_conn.h"

namespace tarnwell::client {

// Where and how to dial: "unix" when the address begins with "/", else "tcp" host:port.
struct DialTarget {
  std::string network;
  std::string address;
  std::chrono::milliseconds connectTimeout{0};  // 0: no limit
};
DialTarget ChooseDialTarget(const std::string& address, std::chrono::milliseconds connectTimeout);

// Connects one new connection (TCP_NODELAY on TCP), or gives the error text, which begins with
// "dial <network> <address>: ". Every failure is an error value, never an exception.
boost::asio::awaitable<Result<AgentConnPtr>> Dial(const DialTarget& target);

using DialFn = std::function<boost::asio::awaitable<Result<AgentConnPtr>>()>;

}  // namespace tarnwell::client
