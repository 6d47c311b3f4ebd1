#include "proxy/client/conn_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/client/deadline.h"
#include "proxy/sys_error.h"
#include "web/url.h"

namespace tarnwell::client {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return "i/o timeout";
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

}  // namespace

DialTarget ChooseDialTarget(const std::string& address, std::chrono::milliseconds connectTimeout) {
  if (!address.empty() && address[0] == '/') return {"unix", address, connectTimeout};
  return {"tcp", address, connectTimeout};
}

asio::awaitable<DialResult> Dial(const DialTarget& target) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<AgentConn>(ex);
  const std::string prefix = "dial " + target.network + " " + target.address + ": ";
  const auto deadline = target.connectTimeout.count() > 0
                            ? std::optional(std::chrono::steady_clock::now() + target.connectTimeout)
                            : std::nullopt;
  if (target.network == "unix") {
    asio::local::stream_protocol::endpoint ep(target.address);
    boost::system::error_code ec;
    conn->socket.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
    if (ec) co_return DialResult{nullptr, prefix + "socket: " + ErrorText(ec)};
    Deadline guard(conn, deadline);
    auto [cec] = co_await conn->socket.async_connect(asio::generic::stream_protocol::endpoint(ep),
                                                     kAwait);
    guard.Disarm();
    if (cec) co_return DialResult{nullptr, prefix + "connect: " + ErrorText(cec)};
    conn->socket.non_blocking(true, cec);
    co_return DialResult{conn, {}};
  }

  std::string host, port;
  if (!web::SplitHostPortLoose(target.address, host, port))
    co_return DialResult{nullptr, prefix + "missing port in address"};
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
  if (rec) co_return DialResult{nullptr, prefix + "lookup " + host + ": " + rec.message()};
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    boost::system::error_code ec;
    if (conn->socket.is_open()) conn->socket.close(ec);
    const asio::ip::tcp::endpoint ep = entry.endpoint();
    conn->socket.open(asio::generic::stream_protocol(ep.protocol().family(), IPPROTO_TCP), ec);
    if (ec) {
      last = ec;
      continue;
    }
    Deadline guard(conn, deadline);
    auto [cec] = co_await conn->socket.async_connect(asio::generic::stream_protocol::endpoint(ep),
                                                     kAwait);
    guard.Disarm();
    if (!cec) {
      conn->socket.non_blocking(true, cec);
      const int one = 1;
      ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      co_return DialResult{conn, {}};
    }
    last = cec;
    if (conn->timedOut) break;
  }
  co_return DialResult{nullptr, prefix + "connect: " + ErrorText(last)};
}

asio::awaitable<ConnPool::CreateResult> ConnPool::Create(int64_t initial, int64_t max,
                                                         DialFn dial) {
  if (initial < 0 || max < 1 || initial > max)
    co_return CreateResult{nullptr, "invalid capacity settings"};
  std::unique_ptr<ConnPool> pool(new ConnPool(static_cast<std::size_t>(max), std::move(dial)));
  for (int64_t i = 0; i < initial; ++i) {
    DialResult r = co_await pool->dial_();
    if (!r.conn) {
      // Closing the pool closes every connection made so far.
      co_return CreateResult{nullptr, "factory is not able to fill the pool: " + r.error};
    }
    pool->idle_.push_back(std::move(r.conn));
  }
  co_return CreateResult{std::move(pool), {}};
}

asio::awaitable<DialResult> ConnPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      AgentConnPtr conn = std::move(idle_.front());
      idle_.pop_front();
      co_return DialResult{std::move(conn), {}};
    }
  }
  co_return co_await dial_();
}

void ConnPool::Put(AgentConnPtr conn) {
  if (!conn) return;
  boost::system::error_code ignored;
  if (!conn->unusable) {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn->deadline.Disarm();
  conn->socket.close(ignored);
}

std::size_t ConnPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tarnwell::client
