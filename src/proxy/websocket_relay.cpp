#include "proxy/websocket_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <memory>

#include "base/error_text.h"
#include "base/lazy_deadline.h"
#include "base/watchdog.h"
#include "log/logger.h"
#include "proxy/websocket_client_handshake.h"
#include "proxy/websocket_socket.h"

namespace tarnwell::proxy::ws {

namespace http = beast::http;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Frames are relayed in pieces of at most this size, so a tunnel holds two such buffers whatever
// the size of the messages.
constexpr std::size_t kRelayBuffer = 32 * 1024;
// A close frame's payload is at most 125 bytes, two of which hold the code.
constexpr std::size_t kMaxCloseReason = 123;

constexpr std::string_view kBackendToClient = "backend to client";
constexpr std::string_view kClientToBackend = "client to backend";

// The two websocket connections of one tunnel, both on the request's event loop. Each has one
// reader (the relay whose source it is) and one data writer (the relay whose destination it is).
// Held by a shared pointer: the closing of an idle tunnel runs beside the relays and may end after
// them.
struct Tunnel : std::enable_shared_from_this<Tunnel> {
  Tunnel(tcp::socket clientSocket, tcp::socket backendSocket, const WebsocketOptions& o)
      : client(std::move(clientSocket)), backend(std::move(backendSocket)), options(o) {
    if (options.writeTimeout.count() > 0) {
      tcp::socket* socket = &client.next_layer().next_layer();
      clientWrites = std::make_shared<LazyDeadline>(socket->get_executor(), [socket] {
        error_code ignored;
        socket->close(ignored);  // the client took nothing for too long
      });
      client.next_layer().LimitWrites(clientWrites, options.writeTimeout);
    }
  }
  ~Tunnel() {
    // A write's completion may still hold the deadline: it must find nothing to close.
    if (clientWrites) clientWrites->Disarm();
  }

  WsStream client;
  WsStream backend;
  WebsocketOptions options;
  std::shared_ptr<LazyDeadline> clientWrites;
  LazyDeadline idle{client.get_executor(), [this] { Idle(); }};
  // Whether a close frame arrived: answering it can still fail (the peer may be gone already),
  // and the read then reports that failure instead of the close.
  bool clientSentClose = false;
  bool backendSentClose = false;
  // Whether we sent a close frame; a stream takes one.
  bool closedClient = false;
  bool closedBackend = false;
  bool failed = false;  // a relay has reported the first error, or the tunnel was idle too long

  // A frame went by, in either direction.
  void Touch() {
    if (options.idleTimeout.count() > 0)
      idle.Arm(std::chrono::steady_clock::now() + options.idleTimeout);
  }

  void CloseBoth() {
    error_code ignored;
    client.next_layer().next_layer().close(ignored);
    backend.next_layer().next_layer().close(ignored);
  }

 private:
  void Idle();
};

void Configure(Tunnel& t, WsStream& s, bool* sentClose) {
  s.control_callback([&t, &s, sentClose](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      *sentClose = true;
      if (s.reason().code == websocket::close_code::none) s.next_layer().EmptyNextClose();
    }
    t.Touch();
  });
  s.read_message_max(0);  // relayed frame by frame, so no message is ever held whole
  s.auto_fragment(false);
  s.write_buffer_bytes(kRelayBuffer);
  // The handshake limit also bounds the closing handshake, including the automatic answer to a
  // peer's close; data may idle as long as the tunnel's idle limit allows.
  s.set_option(
      websocket::stream_base::timeout{kControlLimit, websocket::stream_base::none(), false});
}

// Puts both streams in the state that follows the handshakes we already made on the wire.
asio::awaitable<error_code> OpenStreams(Tunnel& t, std::string backendLeftover) {
  Configure(t, t.client, &t.clientSentClose);
  Configure(t, t.backend, &t.backendSentClose);

  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "tunnel");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  t.client.next_layer().DiscardWrites(true);
  auto [aec] = co_await t.client.async_accept(req, kAwait);
  t.client.next_layer().DiscardWrites(false);
  if (aec) co_return aec;

  TunnelSocket* backendSocket = &t.backend.next_layer();
  t.backend.set_option(websocket::stream_base::decorator(
      [backendSocket, leftover = std::make_shared<std::string>(std::move(backendLeftover))](
          websocket::request_type& r) {
        backendSocket->Replay(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            AcceptValue(r[http::field::sec_websocket_key]) + "\r\n\r\n" + *leftover);
      }));
  backendSocket->DiscardWrites(true);
  auto [hec] = co_await t.backend.async_handshake("tunnel", "/", kAwait);
  backendSocket->DiscardWrites(false);
  co_return hec;
}

// "websocket: close 1001 (going away): bye"
std::string CloseText(int code, std::string_view reason) {
  static constexpr std::pair<int, std::string_view> kLabels[] = {
      {1000, " (normal)"},
      {1001, " (going away)"},
      {1002, " (protocol error)"},
      {1003, " (unsupported data)"},
      {1005, " (no status)"},
      {1006, " (abnormal closure)"},
      {1007, " (invalid payload data)"},
      {1008, " (policy violation)"},
      {1009, " (message too big)"},
      {1010, " (mandatory extension missing)"},
      {1011, " (internal server error)"},
      {1015, " (TLS handshake error)"},
  };
  std::string out = "websocket: close " + std::to_string(code);
  for (const auto& [known, label] : kLabels)
    if (known == code) out.append(label);
  if (!reason.empty()) {
    out.append(": ");
    out.append(reason);
  }
  return out;
}

struct RelayError {
  std::string text;
  bool logged = true;
  // The close frame that goes to the destination after a read failure.
  std::uint16_t closeCode = 1000;
  std::string closeReason;
};

RelayError ReadError(WsStream& src, const error_code& ec, bool sentClose) {
  RelayError e;
  if (ec == websocket::error::closed || sentClose) {
    const websocket::close_reason& cr = src.reason();
    const int code = cr.code == websocket::close_code::none ? 1005 : cr.code;
    const std::string reason(cr.reason.data(), cr.reason.size());
    e.text = CloseText(code, reason);
    e.logged = code == 1006;
    if (code == 1005) {
      e.closeReason = e.text;
    } else {
      e.closeCode = static_cast<std::uint16_t>(code);
      e.closeReason = reason;
    }
    return e;
  }
  if (ec == asio::error::eof) {
    e.text = CloseText(1006, "unexpected EOF");
  } else if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    e.text = "websocket: " + ec.message();
  } else {
    e.text = "read: " + ErrorText(ec);
  }
  e.closeReason = e.text;
  return e;
}

// Sends a close frame, giving up after kControlLimit; its failure does not matter. A stream that
// has had a close frame from us, or has ended, gets none.
asio::awaitable<void> SendClose(Tunnel& t, WsStream& dst, std::uint16_t code,
                                const std::string& reason) {
  if (reason.size() > kMaxCloseReason) co_return;  // no close frame can carry it
  bool& sent = &dst == &t.client ? t.closedClient : t.closedBackend;
  if (sent || !dst.is_open()) co_return;
  sent = true;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Watchdog limit(ex, kControlLimit, [&dst] {
    error_code ignored;
    dst.next_layer().next_layer().close(ignored);
  });
  co_await dst.async_close(
      websocket::close_reason(static_cast<websocket::close_code>(code), reason), kAwait);
}

// No frame went either way for the idle limit, or the server is closing what is left of its
// connections: both sides get a close with 1001 (going away), then both connections are closed.
// The relays' reads then fail; being second, they log nothing.
asio::awaitable<void> CloseGoingAway(std::shared_ptr<Tunnel> t, bool idle) {
  if (t->failed) co_return;  // the tunnel is ending already
  t->failed = true;
  const logging::FieldLogger& log = logging::Default();
  if (log.Enabled(logging::kDebug)) {
    if (idle) {
      log.LogWith(logging::kDebug, "[websocket] closing idle tunnel",
                  {{"idle_ms", static_cast<int64_t>(t->options.idleTimeout.count())}});
    } else {
      log.Debug("[websocket] closing tunnel: the server is shutting down");
    }
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (SendClose(*t, t->client, 1001, "") && SendClose(*t, t->backend, 1001, ""));
  t->CloseBoth();
}

void Tunnel::Idle() {
  asio::co_spawn(client.get_executor(), CloseGoingAway(shared_from_this(), true), asio::detached);
}

// Relays messages from src to dst frame by frame, each message with its own type, until either
// side fails. The first failure of the tunnel is logged (orderly closes excepted) and closes both
// connections, which ends the other relay too.
asio::awaitable<void> Relay(Tunnel& t, WsStream& src, const bool& srcSentClose, WsStream& dst,
                            std::string_view direction) {
  const std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
  bool inMessage = false;
  RelayError error;
  bool first = false;
  for (;;) {
    auto [rec, n] = co_await src.async_read_some(asio::buffer(buf.get(), kRelayBuffer), kAwait);
    if (rec) {
      first = !std::exchange(t.failed, true);
      error = ReadError(src, rec, srcSentClose);
      co_await SendClose(t, dst, error.closeCode, error.closeReason);
      break;
    }
    t.Touch();
    if (!inMessage) dst.text(src.got_text());
    const bool fin = src.is_message_done();
    auto [wec, written] = co_await dst.async_write_some(fin, asio::buffer(buf.get(), n), kAwait);
    if (wec) {
      first = !std::exchange(t.failed, true);
      error.text = "write: " + ErrorText(wec);
      break;
    }
    inMessage = !fin;
  }
  if (!first) co_return;
  if (error.logged)
    logging::Default().Errorf("[websocket] error relaying %s: %s", direction, error.text);
  t.CloseBoth();
}

}  // namespace

asio::awaitable<void> RunTunnel(web::HijackedConn& client, tcp::socket backend,
                                std::string backendLeftover, const WebsocketOptions& options,
                                const std::function<void(std::string_view)>& openFailed) {
  const auto tunnel =
      std::make_shared<Tunnel>(std::move(client.socket), std::move(backend), options);
  Tunnel& t = *tunnel;
  client.OnServerClosing([weak = std::weak_ptr<Tunnel>(tunnel)] {
    if (auto held = weak.lock())
      asio::co_spawn(held->client.get_executor(), CloseGoingAway(held, false), asio::detached);
  });
  if (auto ec = co_await OpenStreams(t, std::move(backendLeftover))) {
    client.OnServerClosing(nullptr);
    openFailed("websocket: " + ec.message());
    t.CloseBoth();
    co_return;
  }
  t.Touch();
  using namespace asio::experimental::awaitable_operators;
  co_await (Relay(t, t.backend, t.backendSentClose, t.client, kBackendToClient) &&
            Relay(t, t.client, t.clientSentClose, t.backend, kClientToBackend));
  client.OnServerClosing(nullptr);
  t.CloseBoth();
}

}  // namespace tarnwell::proxy::ws
