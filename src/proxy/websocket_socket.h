#pragma once

// The TCP socket under the pass-through's websocket streams: replays a handshake answer to the
// websocket layer and swallows its handshake writes (both handshakes go on the wire as we write
// them), limits writes to the client, writes the tunnel's own frames beside the layer's, holds
// back and rewrites the layer's close frames, and bounds the closing handshake's teardown. One per
// connection of a tunnel, used on the tunnel's event loop. Included only by the relay.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/lazy_deadline.h"
#include "base/watchdog.h"
#include "proxy/websocket_frame.h"

namespace tarnwell::proxy::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bound on every close frame and control answer we write, on how long a close waits for the other
// side's last messages, on a peer's answer to our close, and on the peer ending the TCP
// connection after the closing handshake.
inline constexpr std::chrono::seconds kControlLimit{1};

// The TCP socket under a websocket stream. We write both handshakes ourselves (their exact bytes
// are ours to choose), so the websocket layer's own handshake runs against this socket with its
// writes swallowed and its reads served from a replayed answer first.
//
// Close frames: the tunnel writes its own (async_write_frame), because the layer's close would
// read on by itself and drop the messages the peer still sends before it answers. The close
// frames the layer writes of its own accord (the answer to the peer's close, or the close that
// fails the connection on a protocol error) are shown to the close hook, which chooses their code
// and whether they wait (until ReleaseClose, or kControlLimit): meanwhile the tunnel's own frames
// still go out, ahead of them. Nothing goes out after a close frame. Writes never overlap: ours
// wait for the layer's frame on the way to be whole.
class TunnelSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  struct CloseDecision {
    std::optional<std::uint16_t> code;  // what the frame carries; none: no payload
    bool hold = false;
  };
  // Told the code of the layer's close frame (none: it has no payload).
  using CloseHook = std::function<CloseDecision(std::optional<std::uint16_t>)>;

  explicit TunnelSocket(tcp::socket socket)
      : socket_(std::move(socket)), holdTimer_(socket_.get_executor()) {}
  ~TunnelSocket() { *alive_ = false; }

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

  void OnLayerClose(CloseHook hook) { closeHook_ = std::move(hook); }
  bool HoldingClose() const { return held_.has_value(); }
  // A close frame is on its way or out: frames written now are dropped.
  bool CloseSent() const { return closeQueued_; }
  // The held close frame goes out, after the frames already on their way.
  void ReleaseClose() {
    if (!held_) return;
    holdTimer_.cancel();
    queue_.push_back(std::move(*held_));
    held_.reset();
    closeQueued_ = true;
    Pump();
  }

  // Writes `frame`, a whole frame of ours, ahead of a held close; a close frame (`close`) is the
  // last to go out. Completes with the frame's size; dropped frames complete at once.
  template <class Token>
  auto async_write_frame(std::string frame, bool close, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::string bytes, bool isClose) {
          if (closeQueued_) {
            Complete(std::move(handler), bytes.size());
            return;
          }
          closeQueued_ = isClose;
          const std::size_t size = bytes.size();
          queue_.push_back(Write{std::move(bytes), size, std::move(handler)});
          Pump();
        },
        token, std::move(frame), close);
  }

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

  // The websocket layer's writes.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          const std::size_t size = asio::buffer_size(b);
          if (discardWrites_ || closeQueued_ || held_) {
            Complete(std::move(handler), size);
            return;
          }
          if (closeHook_ && boundary_.AtFrameStart() && HeldBack(b, size, handler)) return;
          if (busy_) {  // the layer writes one frame at a time, never beside ours; kept in order
            std::string bytes(size, '\0');
            asio::buffer_copy(asio::buffer(bytes), b);
            queue_.push_back(Write{std::move(bytes), size, std::move(handler)});
            return;
          }
          busy_ = true;
          ArmWriteLimit();
          const auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          socket_.async_write_some(
              b, asio::bind_executor(
                     ex, [this, b, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                       Written(b, n);
                       // A write of ours waits for the layer's frame to be whole; the layer goes on
                       // with the rest of a frame from within its handler.
                       if (boundary_.AtFrameStart()) Pump();
                       std::move(h)(ec, n);  // may end the tunnel: nothing of ours is used after it
                     }));
        },
        token, buffers);
  }

 private:
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;
  struct Write {
    std::string bytes;
    std::size_t reported;  // the size the writer is told went out
    Handler handler;
  };

  template <class Handler_>
  void Complete(Handler_ handler, std::size_t size) {
    asio::post(socket_.get_executor(), asio::append(std::move(handler), error_code{}, size));
  }

  // Whether `b` is a whole close frame of the layer's, which the hook then decides on: it goes
  // out with the code chosen (masked again with the layer's key), now or once released.
  template <class ConstBuffers, class Handler_>
  bool HeldBack(const ConstBuffers& b, std::size_t size, Handler_& handler) {
    std::array<char, 2 + 4 + 125> head;
    const std::size_t n = asio::buffer_copy(asio::buffer(head), b);
    const auto frame = ParseCloseFrame(std::string_view(head.data(), n));
    if (!frame || frame->size != size) return false;
    const CloseDecision d = closeHook_(frame->code);
    Write w{EncodeFrame(kOpClose, true, ClosePayload(d.code, ""),
                        frame->mask ? &*frame->mask : nullptr),
            size, std::move(handler)};
    if (!d.hold) {
      closeQueued_ = true;
      queue_.push_back(std::move(w));
      Pump();
      return true;
    }
    held_.emplace(std::move(w));
    holdTimer_.expires_after(kControlLimit);
    holdTimer_.async_wait([this, alive = alive_](error_code ec) {
      if (!ec && *alive) ReleaseClose();
    });
    return true;
  }

  // Starts the next queued write once nothing is on the socket and the layer's frames are whole.
  void Pump() {
    if (busy_ || queue_.empty() || !boundary_.AtFrameStart()) return;
    busy_ = true;
    current_.emplace(std::move(queue_.front()));
    queue_.pop_front();
    ArmWriteLimit();
    asio::async_write(socket_, asio::buffer(current_->bytes), [this](error_code ec, std::size_t n) {
      Written(asio::buffer(current_->bytes), n);
      Write done = std::move(*current_);
      current_.reset();
      Pump();
      // May end the tunnel: nothing of ours is used after it.
      std::move(done.handler)(ec, ec ? 0 : done.reported);
    });
  }

  void ArmWriteLimit() {
    if (writeDeadline_) writeDeadline_->Arm(std::chrono::steady_clock::now() + writeLimit_);
  }

  template <class ConstBuffers>
  void Written(const ConstBuffers& b, std::size_t n) {
    if (writeDeadline_) writeDeadline_->Disarm();
    busy_ = false;
    for (auto it = asio::buffer_sequence_begin(b); n > 0 && it != asio::buffer_sequence_end(b);
         ++it) {
      const asio::const_buffer piece(*it);
      const std::size_t take = piece.size() < n ? piece.size() : n;
      boundary_.Sent(std::string_view(static_cast<const char*>(piece.data()), take));
      n -= take;
    }
  }

  tcp::socket socket_;
  std::string replay_;
  std::size_t replayed_ = 0;
  bool discardWrites_ = false;
  std::shared_ptr<LazyDeadline> writeDeadline_;
  std::chrono::milliseconds writeLimit_{0};

  CloseHook closeHook_;
  FrameBoundary boundary_;  // of what the layer wrote
  bool busy_ = false;       // a write is on the socket
  bool closeQueued_ = false;
  std::deque<Write> queue_;
  std::optional<Write> current_;
  std::optional<Write> held_;
  asio::steady_timer holdTimer_;
  // The hold's expiry may be on its way when the socket goes. Writes need no such flag: the
  // tunnel outlives them, as their handlers (a relay's, or our close's) hold it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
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
