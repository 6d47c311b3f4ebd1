// The listener: binds the address (or takes a socket handed down), accepts with retries on
// temporary errors (the backlog holds new connections while the limit is reached), hands each
// connection to a worker's loop, and drains the server when asked to.

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <thread>

#include "base/error_text.h"
#include "base/host_port.h"
#include "web/server/connection.h"
#include "web/server/connection_limiter.h"
#include "web/server/connection_set.h"
#include "web/server/diagnostic.h"
#include "web/server/listen_socket.h"
#include "web/server/server.h"

namespace tarnwell::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void SetKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  const int fd = s.native_handle();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (period.count() <= 0) return;
  const int secs = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// After the drain's deadline, what closed connections have to end (a tunnel's closing handshake
// included) before the loops are stopped regardless.
constexpr std::chrono::seconds kClosingGrace{2};

// One run of ListenAndServe. Its own fields are used on the first worker's loop; `sets[i]` on
// worker i's; `draining` and the limiter from every loop. Held by every connection's coroutine, so
// a connection that outlives the run (the loops were stopped under it) still finds its set.
struct Serving : std::enable_shared_from_this<Serving> {
  Serving(const std::vector<Worker>& w, std::vector<ServerOptions> o, tcp::acceptor a)
      : workers(w),
        options(std::move(o)),
        sets(w.size()),
        limiter(w.size(), options.front().maxConnections),
        acceptor(std::move(a)),
        pause(acceptor.get_executor()),
        deadline(acceptor.get_executor()) {}

  std::vector<Worker> workers;
  std::vector<ServerOptions> options;  // one per worker
  std::vector<ConnectionSet> sets;     // one per worker
  ConnectionLimiter limiter;
  tcp::acceptor acceptor;
  asio::steady_timer pause;     // the accept loop's waits
  asio::steady_timer deadline;  // the drain's deadline, then the closing grace
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> closedAtDeadline{0};
  bool acceptEnded = false;
  bool closing = false;
  bool finished = false;
  std::string error;               // why serving ended, unless it was a drain
  std::optional<Drained> drained;  // set when it was

  void PostToFirst(std::function<void()> fn) {
    asio::post(*workers.front().ioc, [self = shared_from_this(), fn = std::move(fn)] { fn(); });
  }

  void OnStage(Shutdown::Stage stage) {
    if (stage == Shutdown::Stage::kDraining) BeginDrain();
    if (stage == Shutdown::Stage::kClosing) {
      BeginDrain();
      CloseRemaining();
    }
  }

  void BeginDrain() {
    if (draining.exchange(true)) return;
    // Released before it is closed: the reactor stops watching it, even while another process
    // still holds the socket (handed down) and accepts on it.
    error_code ignored;
    const int fd = acceptor.release(ignored);
    if (fd >= 0) ::close(fd);
    pause.cancel();
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const std::chrono::milliseconds grace = options[i].drainIdleGrace;
      asio::post(*workers[i].ioc,
                 [self = shared_from_this(), i, grace] { self->sets[i].Drain(grace); });
    }
    const std::chrono::milliseconds limit = options.front().shutdownTimeout;
    if (limit.count() > 0) {
      deadline.expires_after(limit);
      deadline.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->CloseRemaining();
      });
    }
    CheckDone();
  }

  void CloseRemaining() {
    if (closing || finished) return;
    closing = true;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      asio::post(*workers[i].ioc, [self = shared_from_this(), i] {
        self->closedAtDeadline.fetch_add(self->sets[i].CloseAll());
      });
    }
    deadline.expires_after(kClosingGrace);
    deadline.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Finish();
    });
  }

  // The drain is over once the accept loop has ended and no connection is left.
  void CheckDone() {
    if (draining && acceptEnded && limiter.Held() == 0) Finish();
  }

  void Finish() {
    if (finished) return;
    finished = true;
    deadline.cancel();
    if (draining) drained = Drained{closedAtDeadline.load()};
    for (const Worker& w : workers) w.ioc->stop();
  }
};

asio::awaitable<void> ServeOne(tcp::socket socket, std::shared_ptr<Serving> serving,
                               std::size_t worker) {
  {
    Connection conn(std::move(socket), serving->options[worker], &serving->sets[worker]);
    try {
      co_await conn.Serve();
    } catch (const std::exception& e) {
      LogServerError("http: connection ended: %s", e.what());
    }
  }
  serving->limiter.Release(worker);
  if (serving->draining.load()) {
    Serving* s = serving.get();
    s->PostToFirst([s] { s->CheckDone(); });
  }
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Serving> s) {
  std::chrono::milliseconds delay{0};
  const ServerOptions& options = s->options.front();
  while (!s->draining) {
    if (s->limiter.Full()) {
      // Past the limit new connections wait in the kernel's backlog.
      s->pause.expires_after(std::chrono::milliseconds(5));
      co_await s->pause.async_wait(kAwait);
      continue;
    }
    // Each worker's event loop runs on one thread, so the connection needs no strand; it is
    // accepted straight onto the loop that will serve it.
    const std::size_t worker = s->limiter.Pick();
    tcp::socket socket(s->workers[worker].ioc->get_executor());
    auto [ec] = co_await s->acceptor.async_accept(socket, kAwait);
    if (ec) {
      if (s->draining) break;
      if (IsTemporaryAcceptError(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        LogDiagnostic("http: Accept error: accept tcp: " + ErrorText(ec) + "; retrying in " +
                      DurationText(delay));
        s->pause.expires_after(delay);
        co_await s->pause.async_wait(kAwait);
        continue;
      }
      s->error = "accept tcp " + options.address + ": " + ErrorText(ec);
      s->Finish();
      co_return;
    }
    // A connection accepted as the drain began is served (its answer closes it) like any other.
    delay = std::chrono::milliseconds(0);
    SetKeepAlive(socket, options.tcpKeepAlive);
    s->limiter.Acquire(worker);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, ServeOne(std::move(socket), s, worker), asio::detached);
  }
  s->acceptEnded = true;
  s->CheckDone();
}

}  // namespace

ServeResult ListenAndServe(const std::vector<Worker>& workers, const ServerOptions& options,
                           Shutdown* shutdown) {
  if (workers.empty()) return Fail("http: no worker to serve on");
  asio::io_context& first = *workers.front().ioc;
  ListenResult listening = options.listenFd >= 0
                               ? Adopt(first, options.listenFd)
                               : Listen(first, options.address, options.reusePort);
  if (!listening) return Fail(std::move(listening).error());
  if (options.onListening) options.onListening(listening->native_handle());
  std::vector<ServerOptions> perWorker(workers.size(), options);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    perWorker[i].handler = workers[i].handler;
    perWorker[i].metrics = workers[i].metrics;
  }
  auto serving = std::make_shared<Serving>(workers, std::move(perWorker), std::move(*listening));

  // The other loops have nothing to do until a connection arrives: keep them running.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 1; i < workers.size(); ++i)
    guards.emplace_back(workers[i].ioc->get_executor());
  asio::co_spawn(first, AcceptLoop(serving), [serving](std::exception_ptr e) {
    if (!e) return;
    serving->error = "http: accept loop failed";
    serving->Finish();
  });
  if (shutdown) {
    // Heard on the signal-handling thread; acted on on the first loop.
    Serving* s = serving.get();
    shutdown->Subscribe(
        [s](Shutdown::Stage stage) { s->PostToFirst([s, stage] { s->OnStage(stage); }); });
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    asio::io_context* ioc = workers[i].ioc;
    threads.emplace_back([ioc] { ioc->run(); });
  }
  first.run();
  for (auto& t : threads) t.join();
  if (shutdown) shutdown->Unsubscribe();
  if (serving->drained) return *serving->drained;
  return Fail(serving->error);
}

}  // namespace tarnwell::web
