#pragma once

// The TCP socket under the pass-through's websocket streams: replays a handshake answer to the
// websocket layer and swallows its handshake writes (both handshakes go on the wire as we write
// them), limits writes to the client, rewrites the answer to a close without a code, and bounds the
// closing handshake's teardown. One per connection of a tunnel, used on the tunnel's event loop.
// Included only by the relay.

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/lazy_deadline.h"
#include "base/watchdog.h"

namespace tarnwell::proxy::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bound on every close frame and control answer we write, and on the peer ending the TCP
// connection after the closing handshake.
inline constexpr std::chrono::seconds kControlLimit{1};

// The TCP socket under a websocket stream. We write both handshakes ourselves (their exact bytes
// are ours to choose), so the websocket layer's own handshake runs against this socket with its
// writes swallowed and its reads served from a replayed answer first.
class TunnelSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit TunnelSocket(tcp::socket socket) : socket_(std::move(socket)) {}

  // From now on every write may make no progress for at most `limit`, then `deadline` runs out
  // (its action closes the socket). Shared: a write's completion may come after the tunnel ends.
  void LimitWrites(std::shared_ptr<LazyDeadline> deadline, std::chrono::milliseconds limit) {
    writeDeadline_ = std::move(deadline);
    writeLimit_ = limit;
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  // Bytes that reads give before anything from the socket.
  void Replay(std::string bytes) {
    replay_ = std::move(bytes);
    replayed_ = 0;
  }
  void DiscardWrites(bool on) { discardWrites_ = on; }
  // The close frame the websocket layer writes next goes out without a payload. The layer answers
  // a close that had no code with code 1000; the answer must carry no code either.
  void EmptyNextClose() { emptyClose_ = true; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (replayed_ < replay_.size()) {
            const std::size_t n =
                asio::buffer_copy(b, asio::buffer(replay_.data(), replay_.size()) + replayed_);
            replayed_ += n;
            if (replayed_ == replay_.size()) Replay({});
            asio::post(socket_.get_executor(), asio::append(std::move(handler), error_code{}, n));
            return;
          }
          socket_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (discardWrites_) {
            asio::post(socket_.get_executor(),
                       asio::append(std::move(handler), error_code{}, asio::buffer_size(b)));
            return;
          }
          if (emptyClose_ && RewriteClose(b)) {
            // The frame as rewritten goes out whole; the layer is told its own frame did.
            const std::size_t size = asio::buffer_size(b);
            asio::async_write(socket_, asio::buffer(close_.data(), closeSize_),
                              [h = std::move(handler), size](error_code ec, std::size_t) mutable {
                                std::move(h)(ec, ec ? 0 : size);
                              });
            return;
          }
          if (writeDeadline_) {
            writeDeadline_->Arm(std::chrono::steady_clock::now() + writeLimit_);
            const auto ex = asio::get_associated_executor(handler, socket_.get_executor());
            socket_.async_write_some(
                b, asio::bind_executor(ex, [deadline = writeDeadline_, h = std::move(handler)](
                                               error_code ec, std::size_t n) mutable {
                  deadline->Disarm();
                  std::move(h)(ec, n);
                }));
            return;
          }
          socket_.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  tcp::socket socket_;
  std::string replay_;
  std::size_t replayed_ = 0;
  // Whether `b` is the layer's answer to a close without a code, a whole close frame carrying
  // code 1000 alone (4 bytes to the client, 8 masked ones to the backend): then `close_` holds
  // it without its payload (the mask key kept) and the rewrite is done.
  template <class ConstBuffers>
  bool RewriteClose(const ConstBuffers& b) {
    std::array<unsigned char, 8> head{};
    const std::size_t n = asio::buffer_copy(asio::buffer(head), b);
    const bool masked = (head[1] & 0x80) != 0;
    if (n != asio::buffer_size(b) || n != (masked ? 8u : 4u) || head[0] != 0x88 ||
        (head[1] & 0x7f) != 2)
      return false;
    emptyClose_ = false;
    close_ = {0x88,   static_cast<unsigned char>(masked ? 0x80 : 0x00), head[2], head[3], head[4],
              head[5]};
    closeSize_ = masked ? 6 : 2;
    return true;
  }

  bool discardWrites_ = false;
  bool emptyClose_ = false;
  std::array<unsigned char, 6> close_{};
  std::size_t closeSize_ = 0;
  std::shared_ptr<LazyDeadline> writeDeadline_;
  std::chrono::milliseconds writeLimit_{0};
};

// The websocket layer's closing handshake ends with this; found by argument-dependent lookup.
// The layer waits here for the peer to end the TCP connection, and after a close or a protocol
// error that came in on a read it does so with no time limit: a peer that never ends it would
// hold the tunnel, both connections, forever. The peer gets kControlLimit; then the socket is
// closed and the teardown counts as done, so that the read reports what ended the stream.
template <class TeardownHandler>
void async_teardown(beast::role_type role, TunnelSocket& s, TeardownHandler&& handler) {
  auto limit =
      std::make_shared<Watchdog>(s.get_executor(), kControlLimit, [&socket = s.next_layer()] {
        error_code ignored;
        socket.close(ignored);
      });
  websocket::async_teardown(
      role, s.next_layer(),
      [limit, handler = std::forward<TeardownHandler>(handler)](error_code ec) mutable {
        if (limit->Expired()) ec = {};
        limit.reset();
        std::move(handler)(ec);
      });
}

using WsStream = websocket::stream<TunnelSocket, /*deflateSupported=*/false>;

}  // namespace tarnwell::proxy::ws
