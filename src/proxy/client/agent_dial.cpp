#include "proxy/client/agent_dial.h"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/time_limit.h"
#include "base/watchdog.h"
#include "web/client/dial.h"

namespace tarnwell::client {
namespace {

namespace asio = boost::asio;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A dial cancelled by its deadline reads as a timeout.
std::string DialErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return kTimeoutText;
  return ErrorText(ec);
}

asio::awaitable<Result<AgentConnPtr>> DialUnix(const DialTarget& target,
                                               const std::string& prefix) {
  // The path and its terminating NUL must fit in sockaddr_un; Asio would throw for a longer one.
  if (target.address.size() >= sizeof(sockaddr_un::sun_path))
    co_return Fail(prefix + "connect: " + ErrnoText(ENAMETOOLONG));
  auto conn = std::make_shared<AgentConn>(co_await asio::this_coro::executor);
  const auto deadline =
      target.connectTimeout.count() > 0
          ? std::optional(std::chrono::steady_clock::now() + target.connectTimeout)
          : std::nullopt;
  asio::local::stream_protocol::endpoint ep(target.address);
  boost::system::error_code ec;
  conn->socket.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
  if (ec) co_return Fail(prefix + "socket: " + DialErrorText(ec));
  ScopedDeadline guard = conn->Bound(deadline);
  auto [cec] =
      co_await conn->socket.async_connect(asio::generic::stream_protocol::endpoint(ep), kAwait);
  guard.Disarm();
  if (cec) co_return Fail(prefix + "connect: " + DialErrorText(cec));
  conn->socket.non_blocking(true, cec);
  co_return conn;
}

// The connect time limit bounds the lookup and the connects together, as a backend dial's does.
asio::awaitable<Result<AgentConnPtr>> DialTcp(const DialTarget& target, const std::string& prefix) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!SplitHostPortLoose(target.address, host, port))
    co_return Fail(prefix + "missing port in address");
  asio::ip::tcp::socket socket(ex);
  asio::ip::tcp::resolver resolver(ex);
  Watchdog limit(ex, target.connectTimeout, [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  const Status<web::TcpDialError> dialled =
      co_await web::ConnectTcp(socket, resolver, host, port, [&] { return limit.Expired(); });
  limit.Disarm();
  if (!dialled && dialled.error().lookup)
    co_return Fail(prefix + "lookup " + host + ": " + dialled.error().ec.message());
  if (!dialled) co_return Fail(prefix + "connect: " + DialErrorText(dialled.error().ec));
  auto conn = std::make_shared<AgentConn>(ex);
  // The connection keeps the protocol-neutral socket that a Unix-domain one has too.
  conn->socket = std::move(socket);
  boost::system::error_code ec;
  conn->socket.non_blocking(true, ec);
  co_return conn;
}

}  // namespace

DialTarget ChooseDialTarget(const std::string& address, std::chrono::milliseconds connectTimeout) {
  // Clamped so that the connect deadline, now plus this, cannot overflow.
  connectTimeout = ClampedMillis(connectTimeout.count());
  if (!address.empty() && address[0] == '/') return {"unix", address, connectTimeout};
  return {"tcp", address, connectTimeout};
}

asio::awaitable<Result<AgentConnPtr>> Dial(const DialTarget& target) {
  const std::string prefix = "dial " + target.network + " " + target.address + ": ";
  // A few Asio calls report failures by throwing (an endpoint that cannot hold the address, a
  // resolver that cannot start its thread): a dial fails with an error value all the same, so
  // that neither start-up nor a request ever sees an exception from it.
  try {
    if (target.network == "unix") co_return co_await DialUnix(target, prefix);
    co_return co_await DialTcp(target, prefix);
  } catch (const std::exception& e) {
    co_return Fail(prefix + e.what());
  }
}

}  // namespace tarnwell::client
