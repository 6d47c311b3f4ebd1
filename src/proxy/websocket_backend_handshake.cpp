#include "proxy/websocket_backend_handshake.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <cstdio>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/tokens.h"
#include "base/watchdog.h"
#include "proxy/forwarder.h"
#include "proxy/websocket_client_handshake.h"
#include "web/client/dial.h"
#include "web/client/forward_proxy.h"
#include "web/http/bounded_parser.h"
#include "web/http/headers.h"
#include "web/http/url.h"

namespace tarnwell::proxy::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kHandshakeLimit{45};
constexpr std::size_t kRefusalBodyMax = 1024;
constexpr std::uint32_t kMaxAnswerHeader = (1 << 20) + 4096;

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

}  // namespace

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
  for (std::string_view v : r.header.Values("X-Forwarded-For")) {
    if (!trustClient) break;
    forwardedFor.append(v);
    forwardedFor.append(", ");
  }
  forwardedFor.append(ClientIP(r.remoteAddr, /*cutZone=*/true));
  set.Set("X-Forwarded-For", forwardedFor);
  set.Set("X-Forwarded-Proto", set.Get("X-Forwarded-Proto") == "https" ? "wss" : "ws");
  return set;
}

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
    dialAddress = web::ProxyDialAddress(proxy);
  }
  {
    std::string host, port;
    if (!SplitHostPort(dialAddress, host, port)) {
      host = dialAddress;
      port = "80";
    }
    const web::TcpDialResult dialled =
        co_await web::ConnectTcp(socket, resolver, host, port, [&] { return deadline.Expired(); });
    if (dialled.error) co_return fail(dialled.error, "dial tcp " + dialAddress);
  }

  beast::flat_buffer buffer;
  if (choice.proxy) {
    const std::string connect = web::ProxyConnectRequest(address, *choice.proxy);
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

}  // namespace tarnwell::proxy::ws
