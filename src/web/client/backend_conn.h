#pragma once

// One connection to a backend (or to the forward proxy in front of it), its time limit for the
// backend's answers, its reads and writes within that limit, what a client's cancellation closes,
// and the dialing of a new one. A connection is owned by exactly one exchange or by the idle pool
// at a time, and used only on the event loop of the worker that opened it. Internal to the backend
// client.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/lazy_deadline.h"
#include "base/result.h"
#include "web/client/backend_error.h"

namespace tarnwell::web {

struct TransportOptions;

inline constexpr std::uint32_t kBackendHeaderLimit = 1 << 20;
// Largest single read from a backend. A head and a 64 KiB body, or half of a 128 KiB one, come in
// one system call instead of two: the stream stack hands over up to 64 KiB per segment on
// loopback, and reads of 64 KiB exactly split every such response.
inline constexpr std::size_t kBackendReadSize = 128 * 1024;
// Room for a full header block plus one socket read beyond it.
inline constexpr std::size_t kBackendReadBufferMax = kBackendHeaderLimit + kBackendReadSize;

struct BackendConn {
  using Clock = std::chrono::steady_clock;

  BackendConn(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit)
      : socket(ex), buffer(kBackendReadBufferMax), ioLimit(limit), ioDeadline(ex, [this] {
          timedOut = true;
          boost::system::error_code ignored;
          socket.close(ignored);
        }) {}
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes read but not yet parsed
  std::string key;                   // pool key
  std::string address;               // dialled address, for error texts
  Clock::time_point idleSince{};
  // How long the backend may leave an exchange waiting on this connection, for the next bytes of
  // its answer or to take more of the request. Armed around each socket operation only, so that
  // a slow client is not counted against the backend.
  std::chrono::milliseconds ioLimit;
  LazyDeadline ioDeadline;
  bool timedOut = false;

  void ArmIo() {
    if (ioLimit.count() > 0) ioDeadline.Arm(Clock::now() + ioLimit);
  }
  void DisarmIo() { ioDeadline.Disarm(); }
};

// What a client's cancellation closes; shared with the callback so that a late call finds the
// exchange gone instead of a dangling socket.
struct CancelState {
  boost::asio::ip::tcp::socket* socket = nullptr;
  boost::asio::ip::tcp::resolver* resolver = nullptr;
  bool cancelled = false;

  void Fire() {
    cancelled = true;
    if (resolver != nullptr) resolver->cancel();
    if (socket != nullptr) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
};

// Reads what has arrived, up to `most` bytes, into the connection's buffer, within the
// connection's time limit; a read cut off by that limit fails with timed_out.
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
    BackendConn& conn, std::size_t most);

// Writes all of `buffers` within the connection's time limit for the backend taking them; a write
// cut off by that limit fails with timed_out.
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> WriteAll(
    BackendConn& conn, std::span<const boost::asio::const_buffer> buffers);

// Opens a connection to `address` (host:port) within `limit`, with TCP keep-alive as the options
// ask; `cs` closes it when the client goes away. An address without a port is dialled at
// `defaultPort`, or fails when that is empty.
boost::asio::awaitable<Result<std::unique_ptr<BackendConn>, TransportError>> DialConn(
    const TransportOptions& options, const std::string& address, std::chrono::milliseconds limit,
    const std::shared_ptr<CancelState>& cs, std::string_view defaultPort = {});

}  // namespace tarnwell::web
