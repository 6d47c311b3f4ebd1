#include "proxy/websocket.h"

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/lazy_deadline.h"
#include "base/tokens.h"
#include "base/watchdog.h"
#include "log/logger.h"
#include "proxy/forwarder.h"
#include "web/bounded_parser.h"
#include "web/hijack.h"
#include "web/server.h"
#include "web/transport.h"
#include "web/url.h"

namespace tarnwell::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kHandshakeLimit{45};
// Bound on every close frame and control answer we write.
constexpr std::chrono::seconds kControlLimit{1};
constexpr std::size_t kRefusalBodyMax = 1024;
// Frames are relayed in pieces of at most this size, so a tunnel holds two such buffers whatever
// the size of the messages.
constexpr std::size_t kRelayBuffer = 32 * 1024;
constexpr std::uint32_t kMaxAnswerHeader = (1 << 20) + 4096;
// A close frame's payload is at most 125 bytes, two of which hold the code.
constexpr std::size_t kMaxCloseReason = 123;

constexpr std::string_view kBackendToClient = "backend to client";
constexpr std::string_view kClientToBackend = "client to backend";

// The RFC 6455 Sec-WebSocket-Accept value of a key.
std::string AcceptValue(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGuid.data(), kGuid.size());
  char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  std::string out(beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

std::string Base64(std::string_view s) {
  std::string out(beast::detail::base64::encoded_size(s.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), s.data(), s.size()));
  return out;
}

// Replaces every byte of value 31 or below, so that a value stays on its header line.
std::string ControlBytesToSpaces(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (static_cast<unsigned char>(c) <= 31) c = ' ';
  return out;
}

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

// ---- Backend handshake ----

struct DialFailure {
  web::FailureKind kind = web::FailureKind::kOther;
  std::string text;
};

// What the backend made of the handshake: no answer (failure), an acceptance, or a refusal.
struct BackendAnswer {
  std::optional<DialFailure> failure;
  bool accepted = false;
  std::optional<tcp::socket> socket;
  std::string leftover;  // bytes read past an accepting answer: the backend's first frames
  web::Headers header;   // the answer's headers, names as the backend wrote them
  int status = 0;
  std::string statusLine;
  std::string refusal;  // a refusing answer's head and the start of its body, to pass on
};

web::FailureKind KindOf(const error_code& ec, bool expired) {
  if (expired) return web::FailureKind::kTimeout;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof)
    return web::FailureKind::kEndOfStream;
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category())
    return web::FailureKind::kNetwork;
  return web::FailureKind::kOther;
}

std::string RequestTarget(std::string_view rawTarget) {
  std::string target;
  if (auto url = web::ParseRequestTarget(rawTarget)) {
    target = url->EscapedPath();
    if (!url->rawQuery.empty()) {
      target.push_back('?');
      target.append(url->rawQuery);
    }
  }
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  return target;
}

// The headers the backend handshake carries besides Host and the ones the handshake itself
// defines. A copy of the client's fields that shares their storage: a large head is not held twice
// while the backend answers.
web::Headers BackendHeaders(const web::Request& r, const std::string& serverName) {
  web::Headers set = r.header;
  set.RemoveIf([](std::string_view name) {
    // The handshake has no body; Host and the handshake's own fields are written separately.
    for (std::string_view own :
         {"Host", "Content-Length", "Transfer-Encoding", "Trailer", "Upgrade", "Connection",
          "Sec-Websocket-Key", "Sec-Websocket-Version", "Sec-Websocket-Extensions",
          "Sec-Websocket-Accept"}) {
      if (EqualsIgnoreCase(name, own)) return true;
    }
    return false;
  });
  RewriteForwardingHeaders(set, r, serverName, /*removeHopByHop=*/false);
  std::string forwardedFor;
  for (std::string_view v : r.header.Values("X-Forwarded-For")) {
    forwardedFor.append(v);
    forwardedFor.append(", ");
  }
  forwardedFor.append(ClientIP(r.remoteAddr, /*cutZone=*/true));
  set.Set("X-Forwarded-For", forwardedFor);
  set.Set("X-Forwarded-Proto", set.Get("X-Forwarded-Proto") == "https" ? "wss" : "ws");
  return set;
}

std::string HandshakeRequest(const std::string& target, std::string_view host, std::string_view key,
                             const web::Headers& set) {
  std::string out;
  out.reserve(target.size() + host.size() + key.size() + set.WireSize() + 160);
  out.append("GET ");
  out.append(target);
  out.append(" HTTP/1.1\r\nHost: ");
  web::AppendSanitized(out, host);
  out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
  out.append(key);
  out.append("\r\nSec-WebSocket-Version: 13\r\n");
  for (const auto& f : set.Fields()) {
    out.append(EqualsIgnoreCase(f.name, "Sec-Websocket-Protocol") ? "Sec-WebSocket-Protocol"
                                                                  : f.name);
    out.append(": ");
    web::AppendSanitized(out, f.value);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// The text of a CONNECT request through a forward proxy, with Basic credentials when its address
// names a user.
std::string ConnectRequest(const std::string& address, const web::URL& proxy) {
  std::string out = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
  if (proxy.hasUser) {
    std::string_view userinfo = proxy.user;
    const auto colon = userinfo.find(':');
    const std::string_view rawUser = userinfo.substr(0, colon);
    const std::string_view rawPass =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    const std::string user = web::Unescape(rawUser).value_or(std::string(rawUser));
    const std::string pass = web::Unescape(rawPass).value_or(std::string(rawPass));
    out.append("Proxy-Authorization: Basic " + Base64(user + ":" + pass) + "\r\n");
  }
  out.append("\r\n");
  return out;
}

asio::awaitable<error_code> Connect(tcp::socket& socket, tcp::resolver& resolver,
                                    const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    host = address;
    port = "80";
  }
  auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
  if (rec) co_return rec;
  auto [cec, ep] = co_await asio::async_connect(socket, results, kAwait);
  if (cec) co_return cec;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return error_code{};
}

// Opens the backend connection (through the environment's forward proxy when one applies), sends
// the handshake and reads the answer, all within kHandshakeLimit.
// `host` goes in the Host field (the address when empty). With `headOnly` (the client asked with
// HEAD) a refusal is passed on without its body.
asio::awaitable<BackendAnswer> DialBackend(const std::string& address, const std::string& target,
                                           std::string_view host, const web::Headers& set,
                                           bool headOnly) {
  BackendAnswer out;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::resolver resolver(ex);
  Watchdog deadline(ex, kHandshakeLimit, [&] {
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });
  auto fail = [&](const error_code& ec, std::string context) {
    out.failure =
        DialFailure{KindOf(ec, deadline.Expired()),
                    context + ": " + (deadline.Expired() ? "i/o timeout" : ErrorText(ec))};
    return std::move(out);
  };

  const web::ProxyChoice choice = web::ProxyForAddress(address);
  if (choice.refused) {
    out.failure = DialFailure{web::FailureKind::kOther,
                              "refusing to use the forward proxy while REQUEST_METHOD is set"};
    co_return out;
  }
  std::string dialAddress = address;
  if (choice.proxy) {
    const web::URL& proxy = *choice.proxy;
    if (!proxy.scheme.empty() && proxy.scheme != "http") {
      out.failure =
          DialFailure{web::FailureKind::kOther, "proxy: unsupported scheme " + proxy.scheme};
      co_return out;
    }
    std::string host, port;
    dialAddress = SplitHostPort(proxy.host, host, port) ? proxy.host : proxy.host + ":80";
  }
  if (auto ec = co_await Connect(socket, resolver, dialAddress))
    co_return fail(ec, "dial tcp " + dialAddress);

  beast::flat_buffer buffer;
  if (choice.proxy) {
    const std::string connect = ConnectRequest(address, *choice.proxy);
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(connect), kAwait); ec)
      co_return fail(ec, "proxy: write CONNECT");
    web::BoundedParser<false, http::empty_body> p;
    p.skip(true);  // a CONNECT answer has no body, whatever its headers say
    p.header_limit(kMaxAnswerHeader);
    if (auto [ec, n] = co_await http::async_read_header(socket, buffer, p, kAwait); ec)
      co_return fail(ec, "proxy: read CONNECT answer");
    if (p.get().result_int() != 200) {
      out.failure = DialFailure{web::FailureKind::kOther, "proxy: CONNECT answered " +
                                                              std::to_string(p.get().result_int()) +
                                                              " " + std::string(p.get().reason())};
      co_return out;
    }
  }

  websocket::detail::sec_ws_key_type key;
  websocket::detail::make_sec_ws_key(key);
  const std::string_view keyText(key.data(), key.size());
  {
    const std::string request =
        HandshakeRequest(target, host.empty() ? address : host, keyText, set);
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kAwait); ec)
      co_return fail(ec, "write handshake");
  }

  web::BoundedParser<false, http::buffer_body> p;
  p.header_limit(kMaxAnswerHeader);
  p.body_limit(boost::none);
  if (auto [ec, n] = co_await http::async_read_header(socket, buffer, p, kAwait); ec)
    co_return fail(ec, "read handshake answer");

  const auto& res = p.get();
  for (const auto& f : res) out.header.Add(std::string(f.name_string()), std::string(f.value()));
  out.status = res.result_int();
  out.statusLine = "HTTP/" + std::to_string(res.version() / 10) + "." +
                   std::to_string(res.version() % 10) + " " + std::to_string(out.status) + " " +
                   std::string(res.reason());
  out.accepted = out.status == 101 && EqualsIgnoreCase(out.header.Get("Upgrade"), "websocket") &&
                 EqualsIgnoreCase(out.header.Get("Connection"), "upgrade") &&
                 out.header.Get("Sec-Websocket-Accept") == AcceptValue(keyText);
  if (out.accepted) {
    const auto rest = buffer.data();
    out.leftover.assign(static_cast<const char*>(rest.data()), rest.size());
    out.socket.emplace(std::move(socket));
    co_return out;
  }

  // A refusal: keep its head as it came and at most kRefusalBodyMax bytes of its body; none for a
  // HEAD request, whose answer never has one (its framing fields stay as the backend sent them).
  std::string body;
  std::array<char, kRefusalBodyMax> chunk;
  while (!headOnly && !p.is_done() && body.size() < kRefusalBodyMax) {
    const std::size_t room = kRefusalBodyMax - body.size();
    p.get().body().data = chunk.data();
    p.get().body().size = room;
    auto [ec, n] = co_await http::async_read(socket, buffer, p, kAwait);
    body.append(chunk.data(), room - p.get().body().size);
    if (ec && ec != http::error::need_buffer) break;
  }
  std::string& r = out.refusal;
  r = out.statusLine + "\r\n";
  for (const auto& f : out.header.Fields()) {
    r.append(f.name);
    r.append(": ");
    web::AppendSanitized(r, f.value);
    r.append("\r\n");
  }
  r.append("\r\n");
  if (headOnly) {
    // Nothing follows the head.
  } else if (p.chunked()) {
    // Re-framed as one chunk; the last chunk only when the body really ended, so that a cut
    // body never looks complete.
    if (!body.empty()) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      r.append(size);
      r.append(body);
      r.append("\r\n");
    }
    if (p.is_done()) r.append("0\r\n\r\n");
  } else {
    r.append(body);
  }
  out.socket.emplace(std::move(socket));
  co_return out;
}

// ---- Client handshake ----

struct HandshakeError {
  int status;
  std::string text;
};

std::optional<HandshakeError> ValidateClientHandshake(const web::Request& r) {
  static constexpr std::string_view kPrefix = "websocket: client handshake: ";
  if (!web::HasToken(r.header, "Connection", "upgrade"))
    return HandshakeError{400, std::string(kPrefix) + "no 'upgrade' token in 'Connection' header"};
  if (!web::HasToken(r.header, "Upgrade", "websocket"))
    return HandshakeError{400, std::string(kPrefix) + "no 'websocket' token in 'Upgrade' header"};
  if (r.method != "GET")
    return HandshakeError{405, std::string(kPrefix) + "method " + r.method + " is not GET"};
  if (!web::HasToken(r.header, "Sec-Websocket-Version", "13"))
    return HandshakeError{400, std::string(kPrefix) + "no '13' in 'Sec-Websocket-Version' header"};
  if (r.header.Get("Sec-Websocket-Key").empty())
    return HandshakeError{400,
                          std::string(kPrefix) + "'Sec-Websocket-Key' header missing or empty"};
  return std::nullopt;
}

asio::awaitable<void> WriteHandshakeError(web::ResponseWriter& w, int status) {
  web::Headers& h = w.Header();
  h.Set("Sec-Websocket-Version", "13");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  co_await w.Write(std::string(web::StatusText(status)) + "\n");
}

// The 101 answer to the client, carrying the backend's remaining headers.
std::string SwitchingProtocols(std::string_view clientKey, const web::Headers& backend) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(AcceptValue(clientKey));
  out.append("\r\n");
  if (const std::string_view protocol = backend.Get("Sec-Websocket-Protocol"); !protocol.empty()) {
    out.append("Sec-Websocket-Protocol: ");
    out.append(ControlBytesToSpaces(protocol));
    out.append("\r\n");
  }
  for (const auto& f : backend.Fields()) {
    if (EqualsIgnoreCase(f.name, "Sec-Websocket-Protocol")) continue;
    out.append(f.name);
    out.append(": ");
    out.append(ControlBytesToSpaces(f.value));
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// ---- Tunnel ----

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

// No frame went either way for the idle limit: both sides get a close with 1001 (going away),
// then both connections are closed. The relays' reads then fail; being second, they log nothing.
asio::awaitable<void> CloseIdle(std::shared_ptr<Tunnel> t) {
  if (t->failed) co_return;  // the tunnel is ending already
  t->failed = true;
  const logging::FieldLogger& log = logging::Default();
  if (log.Enabled(logging::kDebug)) {
    log.LogWith(logging::kDebug, "[websocket] closing idle tunnel",
                {{"idle_ms", static_cast<int64_t>(t->options.idleTimeout.count())}});
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (SendClose(*t, t->client, 1001, "") && SendClose(*t, t->backend, 1001, ""));
  t->CloseBoth();
}

void Tunnel::Idle() {
  asio::co_spawn(client.get_executor(), CloseIdle(shared_from_this()), asio::detached);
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

// Writes all of `data` to the client; `limit` (0: none) is the longest the write may make no
// progress, after which the socket is closed and the write fails.
asio::awaitable<error_code> WriteToClient(tcp::socket& socket, std::string_view data,
                                          std::chrono::milliseconds limit) {
  if (limit.count() <= 0) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kAwait);
    co_return ec;
  }
  LazyDeadline deadline(socket.get_executor(), [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  std::size_t done = 0;
  bool armed = false;
  auto [ec, n] = co_await asio::async_write(
      socket, asio::buffer(data),
      [&](const error_code& e, std::size_t total) -> std::size_t {
        if (e) return 0;
        if (!armed || total != done) {
          armed = true;
          done = total;
          deadline.Arm(std::chrono::steady_clock::now() + limit);
        }
        return std::numeric_limits<std::size_t>::max();
      },
      kAwait);
  co_return ec;
}

asio::awaitable<void> Upgrade(web::ResponseWriter& w, web::Request& r,
                              const std::string& serverName, const WebsocketOptions& options) {
  const logging::FieldLogger& log = logging::Default();
  BackendAnswer answer;
  {
    const web::Headers set = BackendHeaders(r, serverName);
    answer = co_await DialBackend(r.url.host, RequestTarget(r.target), r.host, set,
                                  /*headOnly=*/r.method == "HEAD");
  }

  if (answer.failure) {
    if (log.Enabled(logging::kDebug)) {
      log.LogWith(logging::kDebug, "[websocket] backend handshake failed",
                  {{"host", r.host}, {"error", answer.failure->text}});
    }
    const int status = StatusForFailure(answer.failure->kind);
    w.WriteHeader(status);
    co_await w.Write(web::StatusText(status));
    co_return;
  }

  error_code ignored;
  if (!answer.accepted) {
    answer.socket->close(ignored);
    log.Errorf(
        "[websocket] error dialing backend for host %q: websocket: bad handshake: "
        "status code %d, status line %q",
        r.host, answer.status, answer.statusLine);
    if (!w.CanHijack()) {
      log.Errorf("[websocket] cannot pass the backend's refusal on: %s",
                 "the response writer cannot take the connection over");
      w.WriteHeader(500);
      co_await w.Write(web::StatusText(500));
      co_return;
    }
    // Records the status the client gets for the report; nothing goes out through the writer.
    w.WriteHeader(answer.status);
    std::string err;
    std::unique_ptr<web::HijackedConn> conn = co_await w.Hijack(&err);
    if (!conn) {
      log.Errorf("[websocket] cannot pass the backend's refusal on: %s", err);
      w.Abort();
      co_return;
    }
    const error_code ec =
        co_await WriteToClient(conn->socket, answer.refusal, options.writeTimeout);
    if (ec) log.Errorf("[websocket] error writing the backend's refusal: %s", ErrorText(ec));
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    co_return;
  }

  for (std::string_view name :
       {"Upgrade", "Connection", "Sec-Websocket-Accept", "Sec-Websocket-Extensions"})
    answer.header.Del(name);
  auto upgradeFailed = [&](std::string_view text) {
    log.Errorf("[websocket] error upgrading client connection: %s", text);
    answer.socket->close(ignored);
  };

  if (auto bad = ValidateClientHandshake(r)) {
    upgradeFailed(bad->text);
    co_await WriteHandshakeError(w, bad->status);
    co_return;
  }
  std::string err = "the response writer cannot take the connection over";
  std::unique_ptr<web::HijackedConn> conn;
  if (w.CanHijack()) conn = co_await w.Hijack(&err);
  if (!conn) {
    upgradeFailed(err);
    co_await WriteHandshakeError(w, 500);
    co_return;
  }
  if (!conn->buffered.empty()) {
    upgradeFailed("websocket: client sent data before the handshake was complete");
    conn->socket.close(ignored);
    co_return;
  }
  const std::string head = SwitchingProtocols(r.header.Get("Sec-Websocket-Key"), answer.header);
  if (auto ec = co_await WriteToClient(conn->socket, head, options.writeTimeout)) {
    upgradeFailed("write 101 answer: " + ErrorText(ec));
    conn->socket.close(ignored);
    co_return;
  }

  const auto tunnel =
      std::make_shared<Tunnel>(std::move(conn->socket), std::move(*answer.socket), options);
  Tunnel& t = *tunnel;
  if (auto ec = co_await OpenStreams(t, std::move(answer.leftover))) {
    upgradeFailed("websocket: " + ec.message());
    t.CloseBoth();
    co_return;
  }
  t.Touch();
  using namespace asio::experimental::awaitable_operators;
  co_await (Relay(t, t.backend, t.backendSentClose, t.client, kBackendToClient) &&
            Relay(t, t.client, t.clientSentClose, t.backend, kClientToBackend));
  t.CloseBoth();
}

}  // namespace

asio::awaitable<void> WebsocketHandler::ServeHTTP(web::ResponseWriter& w, web::Request& r) {
  const logging::FieldLogger& log = logging::Default();
  const bool debug = log.Enabled(logging::kDebug);
  if (debug)
    log.LogWith(logging::kDebug, "[websocket] upgrade request", {{"Request", DumpRequest(r)}});
  co_await Upgrade(w, r, serverName_, options_);
  if (debug) {
    log.LogWith(logging::kDebug, "[websocket] upgrade request handled",
                {{"Request", DumpRequest(r)}});
  }
}

}  // namespace tarnwell::proxy
