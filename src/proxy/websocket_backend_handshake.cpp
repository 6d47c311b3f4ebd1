#include "proxy/websocket_backend_handshake.h"

#include <sys/random.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include "base/error_text.h"
#include "base/result.h"
#include "base/tokens.h"
#include "base/watchdog.h"
#include "proxy/forwarder.h"
#include "proxy/websocket_client_handshake.h"
#include "web/client/transport.h"
#include "web/client/tunnel.h"
#include "web/http/base64.h"
#include "web/http/bounded_parser.h"
#include "web/http/chunk_line.h"
#include "web/http/field_lines.h"
#include "web/http/headers.h"
#include "web/http/url.h"

namespace tarnwell::proxy::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kHandshakeLimit{45};
constexpr std::size_t kRefusalBodyMax = 1024;

using AnswerParser = web::BoundedParser<false, http::buffer_body>;

std::string HandshakeRequest(const std::string& target, std::string_view host, std::string_view key,
                             const web::Headers& set) {
  std::string out;
  // The 160 spare bytes cover the fixed text, so the appends normally need no second allocation.
  out.reserve(target.size() + host.size() + key.size() + set.WireSize() + 160);
  out.append("GET ");
  out.append(target);
  out.append(" HTTP/1.1\r\nHost: ");
  web::AppendSanitized(out, host);
  out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
  out.append(key);
  out.append("\r\nSec-WebSocket-Version: 13\r\n");
  for (const auto& f : set.Fields()) {
    // HTTP field names ignore case; this one is sent in the same spelling as the handshake fields
    // above.
    out.append(EqualsIgnoreCase(f.name, "Sec-Websocket-Protocol") ? "Sec-WebSocket-Protocol"
                                                                  : f.name);
    out.append(": ");
    web::AppendSanitized(out, f.value);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// Up to kRefusalBodyMax bytes of a refusing answer's body, as far as it comes; a failed read ends
// it where it stands.
asio::awaitable<std::string> ReadRefusalBody(tcp::socket& socket, beast::flat_buffer& buffer,
                                             AnswerParser& p) {
  std::string body;
  std::array<char, kRefusalBodyMax> chunk;
  while (!p.is_done() && body.size() < kRefusalBodyMax) {
    const std::size_t room = kRefusalBodyMax - body.size();
    p.get().body().data = chunk.data();
    p.get().body().size = room;
    auto [ec, n] = co_await http::async_read(socket, buffer, p, kAwait);
    body.append(chunk.data(), room - p.get().body().size);
    if (ec && ec != http::error::need_buffer) break;
  }
  co_return body;
}

// The refusal as the client gets it: the answer's head as it came, then `body` (none with
// `headOnly`), framed as the backend framed it. A chunked body goes as one chunk, and the last
// chunk follows only when the body really `ended`, so that a cut body never looks complete.
std::string RefusalBytes(const BackendAnswer& answer, std::string_view body, bool headOnly,
                         bool chunked, bool ended) {
  std::string r = answer.statusLine + "\r\n";
  for (const auto& f : answer.header.Fields()) {
    r.append(f.name);
    r.append(": ");
    web::AppendSanitized(r, f.value);
    r.append("\r\n");
  }
  r.append("\r\n");
  if (headOnly) return r;
  if (!chunked) {
    r.append(body);
    return r;
  }
  if (!body.empty()) {
    web::AppendHexChunkSize(r, body.size());
    r.append(body);
    r.append(web::kChunkEnd);
  }
  if (ended) r.append(web::kLastChunk);
  return r;
}

}  // namespace

// Rebuilds the target from its parsed path and query: "/chat?x=1" stays as it is, while a target
// that does not parse becomes "/". A query mark with nothing after it is dropped.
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
web::Headers BackendHeaders(const web::Request& r, const std::string& serverName,
                            bool trustClient) {
  web::Headers set = r.header;
  // Filters the copy, so r.header stays whole for the reads below. Dropping
  // Sec-Websocket-Extensions means no extension, compression included, is offered to the backend.
  // Fields such as Cookie, Origin and Sec-Websocket-Protocol are not on the list and stay.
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
  RewriteForwardingHeaders(set, r, serverName, /*removeHopByHop=*/false, trustClient);
  std::string forwardedFor;
  // Reads the client's original fields, not the rewritten set. With trust, fields "a" and "b" from
  // peer c give "a, b, c"; without it the loop stops at once and the value is c alone.
  for (std::string_view v : r.header.Values("X-Forwarded-For")) {
    if (!trustClient) break;
    forwardedFor.append(v);
    forwardedFor.append(", ");
  }
  forwardedFor.append(ClientIP(r.remoteAddr, /*cutZone=*/true));
  set.Set("X-Forwarded-For", forwardedFor);
  // Must follow RewriteForwardingHeaders, since it translates the scheme found in the set after
  // that call: https becomes wss, and anything else, a missing value included, becomes ws.
  set.Set("X-Forwarded-Proto", set.Get("X-Forwarded-Proto") == "https" ? "wss" : "ws");
  return set;
}

std::string NewHandshakeKey() {
  std::array<char, 16> bytes;
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;
  }
  if (got < bytes.size()) {
    // No getrandom (an old kernel): the library's device reads the same pool another way.
    std::random_device device;
    for (char& b : bytes) b = static_cast<char>(device());
  }
  return web::Base64(std::string_view(bytes.data(), bytes.size()));
}

asio::awaitable<BackendAnswer> BackendHandshake(web::Transport& transport,
                                                const std::string& address,
                                                const std::string& target, std::string_view host,
                                                const web::Headers& set, bool headOnly) {
  BackendAnswer out;
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeLimit;
  Result<web::TunnelConn, web::TransportError> tunnel =
      co_await transport.DialTunnel(address, deadline);
  if (!tunnel) {
    out.failure = std::move(tunnel.error());
    co_return out;
  }
  tcp::socket socket = std::move(tunnel->socket);
  beast::flat_buffer buffer;
  buffer.commit(
      asio::buffer_copy(buffer.prepare(tunnel->buffered.size()), asio::buffer(tunnel->buffered)));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Watchdog watch(ex, web::TimeLeft(deadline), [&] {
    error_code ignored;
    socket.close(ignored);
  });
  auto fail = [&](const error_code& ec, std::string context) {
    out.failure =
        web::TransportError{watch.Expired() ? web::FailureKind::kTimeout : web::KindOf(ec),
                            context + ": " + (watch.Expired() ? kTimeoutText : ErrorText(ec))};
    return std::move(out);
  };

  const std::string key = NewHandshakeKey();
  const std::string_view keyText = key;
  {
    const std::string request =
        HandshakeRequest(target, host.empty() ? address : host, keyText, set);
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kAwait); ec)
      co_return fail(ec, "write handshake");
  }

  AnswerParser p;
  p.header_limit(web::kTunnelHeaderLimit);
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
  if (!headOnly) body = co_await ReadRefusalBody(socket, buffer, p);
  out.refusal = RefusalBytes(out, body, headOnly, p.chunked(), p.is_done());
  out.socket.emplace(std::move(socket));
  co_return out;
}

}  // namespace tarnwell::proxy::ws
