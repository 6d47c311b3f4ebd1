// The listener: binds the address, accepts with retries on temporary errors (the backlog holds
// new connections while the limit is reached) and hands each connection to a worker's loop.

#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <thread>

#include "base/error_text.h"
#include "base/host_port.h"
#include "log/logger.h"
#include "web/connection.h"
#include "web/connection_limiter.h"
#include "web/diagnostic.h"
#include "web/server.h"

namespace tarnwell::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Completions arrive as tuples holding the error code, so a failed accept is a value to test
// rather than an exception; the retry logic in AcceptLoop depends on this.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Errors that pass by themselves: descriptors or memory run short, or a client that left before it
// was accepted. ENFILE, the system-wide file limit, is compared as a raw number because asio names
// only the per-process one. Any other error ends AcceptLoop.
bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again;
}

// Whole seconds are written as such: 1000 gives "1s", while 5 gives "5ms" and 1500 gives "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Either `acceptor` is set or `error` says why not; the caller tests `acceptor`.
struct ListenResult {
  std::optional<tcp::acceptor> acceptor;
  std::string error;
};

ListenResult Listen(asio::io_context& ioc, const std::string& address) {
  ListenResult out;
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    out.error = "listen tcp " + address + ": address " + address + ": missing port in address";
    return out;
  }
  error_code ec;
  tcp::endpoint ep;
  // An address such as ":8080" means all interfaces: an IPv6 wildcard whose port is filled in
  // below, and which also takes IPv4 clients once v6_only is turned off.
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      out.error = "listen tcp " + address + ": lookup " + host + ": " +
                  (ec ? ec.message() : "no such host");
      return out;
    }
    // Only the first address the name resolves to is bound.
    ep = results.begin()->endpoint();
  }
  if (host.empty()) {
    unsigned long p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that is no digit, so the end pointer is checked too:
    // "80x" parses as 80 but is refused. The bound of 65535 keeps the cast below from truncating.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) {
      out.error = "listen tcp " + address + ": address " + port + ": invalid port";
      return out;
    }
    ep.port(static_cast<unsigned short>(p));
  }
  tcp::acceptor acc(ioc);
  acc.open(ep.protocol(), ec);
  if (!ec && ep.protocol() == tcp::v6() && host.empty())
    acc.set_option(asio::ip::v6_only(false), ec);
  // Has to be set before bind to have an effect; it lets a restarted server bind while old
  // connections linger in TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) {
    out.error = "listen tcp " + address + ": socket: " + ErrorText(ec);
    return out;
  }
  acc.bind(ep, ec);
  if (ec) {
    out.error = "listen tcp " + address + ": bind: " + ErrorText(ec);
    return out;
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    out.error = "listen tcp " + address + ": listen: " + ErrorText(ec);
    return out;
  }
  out.acceptor.emplace(std::move(acc));
  return out;
}

void SetKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  const int fd = s.native_handle();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A period of zero or less leaves keep-alive probes unrequested, but TCP_NODELAY is already set
  // by then. With 15, probing starts after 15 idle seconds and repeats every 15.
  if (period.count() <= 0) return;
  const int secs = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Runs on the worker's loop. `options` is a reference into ListenAndServe's per-worker vector,
// which must outlive the run. The inner block destroys the connection before its slot is released,
// so a freed slot never stands for one still held here.
asio::awaitable<void> ServeOne(tcp::socket socket, const ServerOptions& options,
                               std::shared_ptr<ConnectionLimiter> limiter, std::size_t worker) {
  {
    Connection conn(std::move(socket), options);
    try {
      co_await conn.Serve();
    } catch (const std::exception& e) {
      logging::Default().Errorf("http: connection ended: %s", e.what());
    }
  }
  limiter->Release(worker);
}

asio::awaitable<std::string> AcceptLoop(tcp::acceptor& acceptor, const std::vector<Worker>& workers,
                                        const std::vector<ServerOptions>& options) {
  // Shared, because each ServeOne still needs it to release its slot after this coroutine has
  // ended.
  auto limiter =
      std::make_shared<ConnectionLimiter>(workers.size(), options.front().maxConnections);
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Polled every 5 ms, as a release does not wake this loop.
    while (limiter->Full()) {
      // Past the limit new connections wait in the kernel's backlog.
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(kAwait);
    }
    // Each worker's event loop runs on one thread, so the connection needs no strand; it is
    // accepted straight onto the loop that will serve it.
    const std::size_t worker = limiter->Pick();
    // The worker is picked before the accept because a socket is tied to its executor when
    // constructed.
    tcp::socket socket(workers[worker].ioc->get_executor());
    auto [ec] = co_await acceptor.async_accept(socket, kAwait);
    if (ec) {
      if (IsTemporaryAcceptError(ec)) {
        // Consecutive failures wait 5, 10, 20 and so on up to 640 ms, then 1 s, since 1280 is
        // capped. A successful accept resets the delay.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        LogDiagnostic("http: Accept error: accept tcp: " + ErrorText(ec) + "; retrying in " +
                      DurationText(delay));
        pause.expires_after(delay);
        co_await pause.async_wait(kAwait);
        continue;
      }
      co_return "accept tcp " + options.front().address + ": " + ErrorText(ec);
    }
    delay = std::chrono::milliseconds(0);
    SetKeepAlive(socket, options.front().tcpKeepAlive);
    // Counted only after a successful accept, so a failed one has nothing to release, and before
    // the spawn, so the count precedes the matching Release and the next Pick sees it.
    limiter->Acquire(worker);
    // Fetched in its own statement because the call below moves the socket, and the order in which
    // arguments are evaluated is unspecified.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, ServeOne(std::move(socket), options[worker], limiter, worker),
                   asio::detached);
  }
}

}  // namespace

// Blocks the calling thread, which runs the first worker's loop itself; the other workers get a
// thread each. Returns the error text when listening fails or the accept loop ends.
std::string ListenAndServe(const std::vector<Worker>& workers, const ServerOptions& options) {
  if (workers.empty()) return "http: no worker to serve on";
  asio::io_context& first = *workers.front().ioc;
  ListenResult listening = Listen(first, options.address);
  if (!listening.acceptor) return listening.error;
  // One copy per worker, differing in handler and metrics. The vector is not resized afterwards,
  // so the references handed to connections stay valid.
  std::vector<ServerOptions> perWorker(workers.size(), options);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    perWorker[i].handler = workers[i].handler;
    perWorker[i].metrics = workers[i].metrics;
  }

  // The other loops have nothing to do until a connection arrives: keep them running.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Starts at 1: the accept coroutine already keeps the first loop busy.
  for (std::size_t i = 1; i < workers.size(); ++i)
    guards.emplace_back(workers[i].ioc->get_executor());
  std::string result;
  asio::co_spawn(first, AcceptLoop(*listening.acceptor, workers, perWorker),
                 [&](std::exception_ptr e, std::string error) {
                   result = e ? "http: accept loop failed" : std::move(error);
                   // Stopping is needed because the guards would otherwise keep the other loops
                   // running and the joins below would never finish. Connections still open are
                   // not waited for.
                   for (const Worker& w : workers) w.ioc->stop();
                 });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    asio::io_context* ioc = workers[i].ioc;
    threads.emplace_back([ioc] { ioc->run(); });
  }
  first.run();
  // Joined before the locals go, since connections on these threads read `perWorker`.
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace tarnwell::web
