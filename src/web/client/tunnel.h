#pragma once

// A connection for a protocol of its own through the backend client's dialling (Transport::
// DialTunnel): the websocket pass-through's way to its backend, direct or through the forward
// proxy with CONNECT. Included only where such a connection is used; runs on the caller's event
// loop.

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwell::web {

// The longest answer head read on a tunnel: the forward proxy's to CONNECT, and the backend's to
// the protocol's own handshake.
inline constexpr std::uint32_t kTunnelHeaderLimit = (1 << 20) + 4096;

// An open connection to the backend, owned by the caller.
struct TunnelConn {
  boost::asio::ip::tcp::socket socket;
  // Bytes that came after the forward proxy's answer to CONNECT: already the backend's.
  std::string buffered;
};

// The time left before `deadline` as a limit for a Watchdog or a dial: at least a millisecond,
// since a limit of zero means none and a deadline already past must still end the work.
inline std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  return std::max(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
      std::chrono::milliseconds(1));
}

}  // namespace tarnwell::web
