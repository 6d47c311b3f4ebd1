#include "proxy/websocket_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <tuple>

#include "base/error_text.h"
#include "base/lazy_deadline.h"
#include "base/watchdog.h"
#include "log/logger.h"
#include "proxy/websocket_client_handshake.h"
#include "proxy/websocket_frame.h"
#include "proxy/websocket_socket.h"

namespace tarnwell::proxy::ws {

namespace http = beast::http;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Frames are relayed in pieces of at most this size, so a tunnel holds two such buffers whatever
// the size of the messages.
constexpr std::size_t kRelayBuffer = 32 * 1024;

// One connection of a tunnel and what is known of its end.
struct Side {
  Side(tcp::socket socket, std::string_view n, bool client)
      : stream(std::move(socket)), name(n), isClient(client) {}

  TunnelSocket& socket() { return stream.next_layer(); }

  WsStream stream;
  std::string_view name;  // "client" or "backend"
  bool isClient;          // else our frames to it are masked
  Side* other = nullptr;
  // A close frame came from this peer: answering it can still fail (the peer may be gone
  // already), and the read then reports that failure instead of the close.
  bool peerClosed = false;
  bool told = false;      // we sent it a close frame of ours
  bool gone = false;      // a write to it failed: what it should still get is dropped
  bool readDone = false;  // its stream has ended: the relay reading from it is over
  int64_t received = 0;   // message bytes read from it
  // Once told, the peer has this long to answer before its connection is closed.
  std::optional<Watchdog> answerLimit;
};

// How one side's stream ended, and what the other side is told.
struct Ending {
  std::string text;
  bool logged = true;
  bool violation = false;  // the peer broke the protocol
  std::uint16_t otherCode = 1001;
  std::string otherReason;
};

// The two connections of one tunnel, both on the request's event loop. Each has one reader (the
// relay whose source it is) and one data writer (the relay whose destination it is). Held by a
// shared pointer: closing an idle tunnel and our close frames run beside the relays and may end
// after them.
struct Tunnel : std::enable_shared_from_this<Tunnel> {
  Tunnel(tcp::socket clientSocket, tcp::socket backendSocket, const WebsocketOptions& o)
      : client(std::move(clientSocket), "client", true),
        backend(std::move(backendSocket), "backend", false),
        options(o) {
    client.other = &backend;
    backend.other = &client;
    if (options.writeTimeout.count() > 0) {
      tcp::socket* socket = &client.socket().next_layer();
      clientWrites = std::make_shared<LazyDeadline>(socket->get_executor(), [socket] {
        error_code ignored;
        socket->close(ignored);  // the client took nothing for too long
      });
      client.socket().LimitWrites(clientWrites, options.writeTimeout);
    }
  }
  ~Tunnel() {
    // A write's completion may still hold the deadline: it must find nothing to close.
    if (clientWrites) clientWrites->Disarm();
  }

  Side client;
  Side backend;
  WebsocketOptions options;
  std::shared_ptr<LazyDeadline> clientWrites;
  LazyDeadline idle{client.stream.get_executor(), [this] { Idle(); }};
  bool ending = false;       // a side has ended, or the tunnel was idle too long
  Side* firstEnd = nullptr;  // the side that ended first, whose end is logged
  bool logged = false;

  // A frame went by, in either direction.
  void Touch() {
    if (options.idleTimeout.count() > 0)
      idle.Arm(std::chrono::steady_clock::now() + options.idleTimeout);
  }

  // The first side to end is the one whose end is logged.
  void Ended(Side* s) {
    if (std::exchange(ending, true)) return;
    firstEnd = s;
  }

  void CloseBoth() {
    error_code ignored;
    client.socket().next_layer().close(ignored);
    backend.socket().next_layer().close(ignored);
  }

  // Our frames to the backend are masked with keys no peer can foresee (RFC 6455 section 10.3);
  // they are few (closes, and messages while a close waits), so each key is drawn afresh.
  static std::string Frame(const Side& to, std::uint8_t opcode, bool fin,
                           std::string_view payload) {
    if (to.isClient) return EncodeFrame(opcode, fin, payload, nullptr);
    thread_local std::random_device keys;
    const std::uint32_t bits = keys();
    const MaskKey key{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    return EncodeFrame(opcode, fin, payload, &key);
  }

 private:
  void Idle();
};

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

// The peer's close frame, as the other side gets it: its code and reason as they are; a close
// without a code as 1000 with the text of the close; a code no close frame may carry is the
// peer's protocol error, which both sides get as 1002. The websocket layer has failed the reserved
// codes it knows before we see the close (1014 among them, which IANA has assigned since), but it
// takes every code from 3000 up: the upper bound is ours.
Ending PeerClose(Side& s) {
  const websocket::close_reason& cr = s.stream.reason();
  const std::string reason(cr.reason.data(), cr.reason.size());
  Ending e;
  if (cr.code == websocket::close_code::none) {
    e.text = CloseText(1005, reason);
    e.logged = false;
    e.otherCode = 1000;
    e.otherReason = e.text;
  } else if (!CloseCodeAllowed(cr.code)) {
    e.text = CloseText(cr.code, reason);
    e.violation = true;
    e.otherCode = 1002;
    e.otherReason = "the " + std::string(s.name) + " sent close code " + std::to_string(cr.code);
  } else {
    e.text = CloseText(cr.code, reason);
    e.logged = false;
    e.otherCode = cr.code;
    e.otherReason = reason;
  }
  return e;
}

// The websocket layer failed `s`'s stream with `code` (its close to that peer): the other side
// gets the same code, so that it learns why the tunnel ended, and whose fault it was.
Ending Violation(const Side& s, std::uint16_t code) {
  Ending e;
  e.violation = true;
  e.otherCode = code;
  const std::string who = "the " + std::string(s.name);
  switch (code) {
    case 1007:
      e.otherReason = "invalid UTF-8 from " + who;
      break;
    case 1009:
      e.otherReason = "message too big from " + who;
      break;
    default:
      e.otherCode = 1002;
      e.otherReason = "protocol error from " + who;
  }
  return e;
}

// What ended `s`'s stream with `ec`, read at the end of its relay.
Ending ReadEnding(Side& s, const error_code& ec) {
  if (ec == websocket::error::closed || s.peerClosed) return PeerClose(s);
  if (ec == websocket::condition::protocol_violation || ec == websocket::error::message_too_big) {
    Ending e = Violation(s, ec == websocket::error::bad_frame_payload ? 1007
                            : ec == websocket::error::message_too_big ? 1009
                                                                      : 1002);
    e.text = "websocket: " + ec.message();
    return e;
  }
  Ending e;  // the connection is lost: for the other side, its peer is going away
  if (ec == asio::error::eof) {
    e.text = CloseText(1006, kUnexpectedEOFText);
  } else if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    e.text = "websocket: " + ec.message();
  } else {
    e.text = "read: " + ErrorText(ec);
  }
  e.otherReason = e.text;
  return e;
}

// Sends `s` a close frame of ours, after the frame on its way to it; the peer then has
// kControlLimit to answer before its connection is closed. A side that ended, is closing by
// itself, or was told already gets none.
void Tell(Tunnel& t, Side& s, std::uint16_t code, const std::string& reason) {
  if (s.told || s.gone || s.readDone || s.socket().HoldingClose() || s.socket().CloseSent()) return;
  s.told = true;
  tcp::socket& socket = s.socket().next_layer();
  s.answerLimit.emplace(socket.get_executor(), kControlLimit, [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  s.socket().async_write_frame(t.Frame(s, kOpClose, true, ClosePayload(code, reason)), true,
                               [keep = t.shared_from_this()](error_code, std::size_t) {});
}

// The websocket layer writes a close frame to `s`: its answer to the peer's close, or the close
// that fails the stream on a protocol error. The other side is told, and the frame waits until
// the messages the other side still sends have reached `s` (the relay from it ends, with its
// answer to our close), so that the tunnel keeps the order a direct connection would.
TunnelSocket::CloseDecision LayerClose(Tunnel& t, Side& s, std::optional<std::uint16_t> code) {
  Side& other = *s.other;
  t.Ended(&s);
  TunnelSocket::CloseDecision d;
  Ending e;
  if (s.peerClosed) {
    e = PeerClose(s);
    const websocket::close_reason& cr = s.stream.reason();
    if (e.violation) {
      d.code = 1002;
    } else if (cr.code != websocket::close_code::none) {
      d.code = cr.code;
    }
  } else {
    e = Violation(s, code.value_or(1002));
    d.code = e.otherCode;
  }
  Tell(t, other, e.otherCode, e.otherReason);
  // Both ended at once: the other side's close goes now, and this one once its stream is down.
  if (other.socket().HoldingClose()) other.socket().ReleaseClose();
  d.hold = !other.readDone && !other.gone;
  return d;
}

void Configure(Tunnel& t, Side& s) {
  s.stream.control_callback([&t, &s](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      s.peerClosed = true;
      // The peer's messages are all in, ahead of this close: a close that waited for them (the
      // other side ended first) goes out now, not once this peer's connection is down.
      s.other->socket().ReleaseClose();
    }
    t.Touch();
  });
  s.socket().OnLayerClose(
      [&t, &s](std::optional<std::uint16_t> code) { return LayerClose(t, s, code); });
  s.stream.read_message_max(0);  // relayed frame by frame, so no message is ever held whole
  s.stream.auto_fragment(false);
  s.stream.write_buffer_bytes(kRelayBuffer);
  // The handshake limit also bounds the closing handshake; data may idle as long as the tunnel's
  // idle limit allows.
  s.stream.set_option(
      websocket::stream_base::timeout{kControlLimit, websocket::stream_base::none(), false});
}

// Puts both streams in the state that follows the handshakes we already made on the wire.
asio::awaitable<error_code> OpenStreams(Tunnel& t, std::string backendLeftover) {
  Configure(t, t.client);
  Configure(t, t.backend);

  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "tunnel");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  t.client.socket().DiscardWrites(true);
  auto [aec] = co_await t.client.stream.async_accept(req, kAwait);
  t.client.socket().DiscardWrites(false);
  if (aec) co_return aec;

  TunnelSocket* backendSocket = &t.backend.socket();
  t.backend.stream.set_option(websocket::stream_base::decorator(
      [backendSocket, leftover = std::make_shared<std::string>(std::move(backendLeftover))](
          websocket::request_type& r) {
        backendSocket->Replay(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            AcceptValue(r[http::field::sec_websocket_key]) + "\r\n\r\n" + *leftover);
      }));
  backendSocket->DiscardWrites(true);
  auto [hec] = co_await t.backend.stream.async_handshake("tunnel", "/", kAwait);
  backendSocket->DiscardWrites(false);
  co_return hec;
}

// No frame went either way for the idle limit, or the server is closing what is left of its
// connections: both sides get a close with 1001 (going away); the relays end with their answers.
// Being no side's failure, it logs nothing more.
void CloseGoingAway(Tunnel& t, bool idle) {
  if (t.ending) return;  // the tunnel is ending already
  t.Ended(nullptr);
  const logging::FieldLogger& log = t.options.log;
  if (log.Enabled(logging::kDebug)) {
    if (idle) {
      log.LogWith(logging::kDebug, "[websocket] closing idle tunnel",
                  {{"idle_ms", static_cast<int64_t>(t.options.idleTimeout.count())}});
    } else {
      log.Debug("[websocket] closing tunnel: the server is shutting down");
    }
  }
  Tell(t, t.client, 1001, "");
  Tell(t, t.backend, 1001, "");
}

void Tunnel::Idle() { CloseGoingAway(*this, true); }

// The first end of the tunnel is logged: a peer's protocol violation is its own fault, so a
// client's is a debug entry and a backend's (the operator's to mend) an error; orderly closes are
// not logged.
void LogEnd(Tunnel& t, const Side& s, const Ending& e, std::string_view direction) {
  if (t.firstEnd != &s || std::exchange(t.logged, true) || !e.logged) return;
  const logging::FieldLogger& log = t.options.log;
  if (e.violation && s.isClient) {
    log.Debugf("[websocket] client broke the protocol, %s: %s", direction, e.text);
  } else {
    log.Errorf("[websocket] error relaying %s: %s", direction, e.text);
  }
}

// Relays messages from src to dst frame by frame, each message with its own type, until src's
// stream ends. Then dst is told why, unless it was told already; while dst's own close waits (it
// ended first), what src sends goes around dst's websocket layer, ahead of that close.
asio::awaitable<void> Relay(Tunnel& t, Side& src, Side& dst, std::string_view direction) {
  const std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
  bool inMessage = false;
  for (;;) {
    auto [rec, n] =
        co_await src.stream.async_read_some(asio::buffer(buf.get(), kRelayBuffer), kAwait);
    if (rec) {
      src.readDone = true;
      t.Ended(&src);
      const Ending e = ReadEnding(src, rec);
      LogEnd(t, src, e, direction);
      Tell(t, dst, e.otherCode, e.otherReason);
      break;
    }
    t.Touch();
    src.received += static_cast<int64_t>(n);
    const bool fin = src.stream.is_message_done();
    if (dst.gone || dst.socket().CloseSent()) continue;  // src is still to answer our close
    error_code wec;
    if (dst.socket().HoldingClose()) {
      const std::uint8_t opcode =
          inMessage ? kOpContinuation : (src.stream.got_text() ? kOpText : kOpBinary);
      std::tie(wec, std::ignore) = co_await dst.socket().async_write_frame(
          t.Frame(dst, opcode, fin, std::string_view(buf.get(), n)), false, kAwait);
    } else {
      if (!inMessage) dst.stream.text(src.stream.got_text());
      std::tie(wec, std::ignore) =
          co_await dst.stream.async_write_some(fin, asio::buffer(buf.get(), n), kAwait);
    }
    inMessage = !fin;
    if (wec) {
      // dst is gone: src is told, and read on until it answers.
      dst.gone = true;
      t.Ended(&dst);
      Ending e;
      e.text = "write: " + ErrorText(wec);
      e.otherReason = e.text;
      LogEnd(t, dst, e, direction);
      error_code ignored;
      dst.socket().next_layer().close(ignored);
      dst.socket().ReleaseClose();
      Tell(t, src, e.otherCode, e.otherReason);
    }
  }
  // src's messages are all in: a close that waited for them goes out.
  dst.socket().ReleaseClose();
}

}  // namespace

asio::awaitable<TunnelBytes> RunTunnel(web::HijackedConn& client, tcp::socket backend,
                                       std::string backendLeftover, const WebsocketOptions& options,
                                       const std::function<void(std::string_view)>& openFailed) {
  const auto tunnel =
      std::make_shared<Tunnel>(std::move(client.socket), std::move(backend), options);
  Tunnel& t = *tunnel;
  client.OnServerClosing([weak = std::weak_ptr<Tunnel>(tunnel)] {
    if (auto held = weak.lock()) CloseGoingAway(*held, false);
  });
  if (auto ec = co_await OpenStreams(t, std::move(backendLeftover))) {
    client.OnServerClosing(nullptr);
    openFailed("websocket: " + ec.message());
    t.CloseBoth();
    co_return TunnelBytes{};
  }
  t.Touch();
  using namespace asio::experimental::awaitable_operators;
  co_await (Relay(t, t.backend, t.client, "backend to client") &&
            Relay(t, t.client, t.backend, "client to backend"));
  client.OnServerClosing(nullptr);
  t.CloseBoth();
  co_return TunnelBytes{t.client.received, t.backend.received};
}

}  // namespace tarnwell::proxy::ws
