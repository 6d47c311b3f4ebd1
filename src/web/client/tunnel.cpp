#include "web/client/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <functional>
#include <optional>

#include "base/error_text.h"
#include "base/watchdog.h"
#include "web/client/backend_conn.h"
#include "web/client/transport.h"
#include "web/client/transport_impl.h"
#include "web/http/bounded_parser.h"

namespace tarnwell::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Asks the proxy on `conn` for a tunnel to `address`; `expired` says whether the caller's time
// limit closed the connection.
asio::awaitable<Status<TransportError>> Connect(BackendConn& conn, const std::string& address,
                                                const URL& proxy,
                                                const std::function<bool()>& expired) {
  auto failed = [&](const error_code& ec, const char* context) {
    return Fail(TransportError{
        expired() ? FailureKind::kTimeout : KindOf(ec),
        std::string(context) + ": " + (expired() ? std::string(kTimeoutText) : ErrorText(ec))});
  };
  const std::string request = ProxyConnectRequest(address, proxy);
  if (auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(request), kAwait); ec)
    co_return failed(ec, "proxy: write CONNECT");
  BoundedParser<false, http::empty_body> p;
  p.skip(true);  // a CONNECT answer has no body, whatever its headers say
  p.header_limit(kTunnelHeaderLimit);
  if (auto [ec, n] = co_await http::async_read_header(conn.socket, conn.buffer, p, kAwait); ec)
    co_return failed(ec, "proxy: read CONNECT answer");
  if (p.get().result_int() != 200)
    co_return Fail(TransportError{FailureKind::kOther, "proxy: CONNECT answered " +
                                                           std::to_string(p.get().result_int()) +
                                                           " " + std::string(p.get().reason())});
  co_return Status<TransportError>{};
}

}  // namespace

asio::awaitable<Result<TunnelConn, TransportError>> Transport::DialTunnel(
    const std::string& address, std::chrono::steady_clock::time_point deadline) {
  const Impl& impl = *impl_;
  Result<std::optional<URL>, TransportError> via = ProxyToUse(impl.proxyEnv.Choose(address));
  if (!via) co_return Fail(std::move(via.error()));
  const std::string dialAddress = *via ? ProxyDialAddress(**via) : address;

  // Nobody cancels a tunnel's dial but its deadline.
  auto cs = std::make_shared<CancelState>();
  Result<std::unique_ptr<BackendConn>, TransportError> dialled =
      co_await DialConn(impl.options, dialAddress, TimeLeft(deadline), cs, "80");
  if (!dialled) co_return Fail(std::move(dialled.error()));
  BackendConn& conn = **dialled;

  if (*via) {
    const auto ex = co_await asio::this_coro::executor;
    Watchdog watch(ex, TimeLeft(deadline), [&conn] {
      error_code ignored;
      conn.socket.close(ignored);
    });
    Status<TransportError> tunnelled =
        co_await Connect(conn, address, **via, [&watch] { return watch.Expired(); });
    if (!tunnelled) co_return Fail(std::move(tunnelled.error()));
  }
  const auto rest = conn.buffer.data();
  co_return TunnelConn{std::move(conn.socket),
                       std::string(static_cast<const char*>(rest.data()), rest.size())};
}

}  // namespace tarnwell::web
