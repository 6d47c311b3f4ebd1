#include "web/client/backend_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/watchdog.h"
#include "web/client/dial.h"
#include "web/client/transport.h"

namespace tarnwell::web {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::awaitable<DialOutcome> DialBackend(const TransportOptions& options,
                                         const std::string& address,
                                         const std::shared_ptr<CancelState>& cs) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    co_return DialOutcome{
        nullptr, TransportError{FailureKind::kOther, "dial tcp " + address + ": missing port"}};
  auto conn = std::make_unique<BackendConn>(ex, options.readTimeout);
  conn->address = address;
  tcp::resolver resolver(ex);
  Watchdog deadline(ex, options.dialTimeout, [&] {
    resolver.cancel();
    error_code ignored;
    conn->socket.close(ignored);
  });

  cs->resolver = &resolver;
  cs->socket = &conn->socket;
  const TcpDialResult dialled = co_await ConnectTcp(
      conn->socket, resolver, host, port, [&] { return cs->cancelled || deadline.Expired(); });
  cs->resolver = nullptr;
  if (cs->cancelled || deadline.Expired() || dialled.error) cs->socket = nullptr;
  if (cs->cancelled) co_return DialOutcome{nullptr, Cancelled()};
  if (deadline.Expired())
    co_return DialOutcome{
        nullptr, TransportError{FailureKind::kTimeout, "dial tcp " + address + ": i/o timeout"}};
  if (dialled.lookupFailed)
    co_return DialOutcome{
        nullptr, TransportError{FailureKind::kNetwork,
                                "dial tcp: lookup " + host + ": " + ErrorText(dialled.error)}};
  if (dialled.error) {
    TransportError err = SocketFailure(dialled.error, "dial", address);
    if (err.kind == FailureKind::kOther) err.kind = FailureKind::kNetwork;
    err.text = "dial tcp " + address + ": connect: " + ErrorText(dialled.error);
    co_return DialOutcome{nullptr, std::move(err)};
  }

  deadline.Disarm();
  if (options.keepAlive.count() > 0) {
    error_code ignored;
    conn->socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int secs = static_cast<int>(std::max<int64_t>(1, options.keepAlive.count() / 1000));
    ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  co_return DialOutcome{std::move(conn), std::nullopt};
}

}  // namespace tarnwell::web
