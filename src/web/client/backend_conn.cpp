#include "web/client/backend_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/watchdog.h"
#include "base/write_first.h"
#include "web/client/dial.h"
#include "web/client/transport.h"
#include "web/http/whole_write.h"

namespace tarnwell::web {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(BackendConn& conn, std::size_t most) {
  auto& buffer = conn.buffer;
  conn.ArmIo();
  auto [ec, n] = co_await conn.socket.async_read_some(
      buffer.prepare(std::min(most, buffer.max_size() - buffer.size())), kAwait);
  conn.DisarmIo();
  buffer.commit(n);
  if (conn.timedOut && n == 0) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

asio::awaitable<std::pair<error_code, std::size_t>> WriteAll(
    BackendConn& conn, std::span<const asio::const_buffer> buffers) {
  error_code ec;
  std::size_t n = WriteNow(conn.socket, buffers, ec);
  if (ec || n == asio::buffer_size(buffers)) co_return std::pair{ec, n};
  conn.ArmIo();
  auto [wec, more] =
      co_await asio::async_write(conn.socket, BuffersAfter(buffers, n), WholeWrite{}, kAwait);
  conn.DisarmIo();
  ec = wec;
  n += more;
  if (conn.timedOut && ec) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

asio::awaitable<Result<std::unique_ptr<BackendConn>, TransportError>> DialConn(
    const TransportOptions& options, const std::string& address, std::chrono::milliseconds limit,
    const std::shared_ptr<CancelState>& cs, std::string_view defaultPort) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    if (defaultPort.empty())
      co_return Fail(TransportError{FailureKind::kOther, "dial tcp " + address + ": missing port"});
    host = address;
    port = defaultPort;
  }
  auto conn = std::make_unique<BackendConn>(ex, options.readTimeout);
  conn->address = address;
  tcp::resolver resolver(ex);
  Watchdog deadline(ex, limit, [&] {
    resolver.cancel();
    error_code ignored;
    conn->socket.close(ignored);
  });

  cs->resolver = &resolver;
  cs->socket = &conn->socket;
  const Status<TcpDialError> dialled = co_await ConnectTcp(
      conn->socket, resolver, host, port, [&] { return cs->cancelled || deadline.Expired(); });
  cs->resolver = nullptr;
  if (cs->cancelled || deadline.Expired() || !dialled) cs->socket = nullptr;
  if (cs->cancelled) co_return Fail(Cancelled());
  if (deadline.Expired())
    co_return Fail(
        TransportError{FailureKind::kTimeout, "dial tcp " + address + ": " + kTimeoutText});
  if (!dialled) {
    const TcpDialError& failed = dialled.error();
    if (failed.lookup)
      co_return Fail(TransportError{FailureKind::kNetwork,
                                    "dial tcp: lookup " + host + ": " + ErrorText(failed.ec)});
    TransportError err = SocketFailure(failed.ec, "dial", address);
    if (err.kind == FailureKind::kOther) err.kind = FailureKind::kNetwork;
    err.text = "dial tcp " + address + ": connect: " + ErrorText(failed.ec);
    co_return Fail(std::move(err));
  }

  deadline.Disarm();
  if (options.keepAlive.count() > 0) {
    error_code ignored;
    conn->socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int secs = static_cast<int>(std::max<int64_t>(1, options.keepAlive.count() / 1000));
    ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  co_return std::move(conn);
}

}  // namespace tarnwell::web
