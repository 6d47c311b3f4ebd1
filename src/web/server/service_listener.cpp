#include "web/server/service_listener.h"

#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error_text.h"
#include "web/server/connection.h"
#include "web/server/connection_set.h"
#include "web/server/diagnostic.h"
#include "web/server/listen_socket.h"

namespace tarnwell::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Lets the loop run everything else that is ready before each request: a client that sends its
// requests many at a time would otherwise have them all served back to back, each read from the
// buffer and answered with the socket's room, while every other connection waits.
class YieldingHandler final : public Handler {
 public:
  explicit YieldingHandler(Handler* next) : next_(next) {}
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await next_->ServeHTTP(w, r);
  }

 private:
  Handler* next_;
};

}  // namespace

struct ServiceListener::State {
  State(asio::io_context& i, tcp::acceptor a, ServiceListenerOptions o)
      : ioc(i),
        acceptor(std::move(a)),
        options(std::move(o)),
        yielding(options.server.handler),
        server(options.server) {
    server.handler = &yielding;
  }

  void StopAcceptingNow() {
    if (closed) return;
    closed = true;
    error_code ignored;
    // Released before it is closed: the reactor stops watching it, even while another process
    // still holds the socket (handed down) and accepts on it.
    const int fd = acceptor.release(ignored);
    if (fd >= 0) ::close(fd);
    // Idle connections end now; a request being read or answered is answered, then its
    // connection closes.
    open.Drain(std::chrono::milliseconds(0));
  }

  void CloseNow() {
    StopAcceptingNow();
    // Each connection's coroutine sees its read or write fail and ends.
    open.CloseAll();
  }

  // At the limit: closes the connection that has waited the longest for a request, with nothing
  // of one received, and gives its place up; false when every connection is busy with one.
  bool GiveUpLongestIdle() {
    Connection* idle = open.LongestIdle();
    if (!idle) return false;
    error_code ignored;
    idle->socket_.close(ignored);  // its wait fails and its coroutine ends
    open.Leave(idle);
    held.store(open.Size());
    return true;
  }

  // A connection and the state whose set it is in. The connection is destroyed first (it leaves
  // the set), whatever order a coroutine frame's parameters end in; a frame the loop's end
  // destroys may hold the last reference to the state.
  struct Served {
    std::shared_ptr<State> state;
    std::unique_ptr<Connection> conn;
  };

  // Each coroutine holds the state: it outlives the listener object when it must.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> s);
  static asio::awaitable<void> ServeOne(Served served);

  asio::io_context& ioc;
  tcp::acceptor acceptor;
  const ServiceListenerOptions options;
  YieldingHandler yielding;  // in front of options.server.handler
  ServerOptions server;      // the connections' options: options.server with `yielding`
  unsigned short port = 0;
  int fd = -1;  // the listening descriptor, set before the loop runs and never after
  // The connections being served, counted from their accept on (a connection given up leaves at
  // once, before its coroutine has ended).
  ConnectionSet open;
  std::atomic<std::size_t> held{0};  // open.Size(), for other threads
  bool closed = false;
};

asio::awaitable<void> ServiceListener::State::ServeOne(Served served) {
  try {
    co_await served.conn->Serve();
  } catch (const std::exception& e) {
    LogServerError("http: connection ended: %s", e.what());
  }
  served.conn.reset();  // leaves the set, unless it was given up and has left already
  served.state->held.store(served.state->open.Size());
}

asio::awaitable<void> ServiceListener::State::AcceptLoop(std::shared_ptr<State> s) {
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(s->ioc);
  while (!s->closed) {
    tcp::socket socket(s->ioc);
    auto [ec] = co_await s->acceptor.async_accept(socket, kAwait);
    if (s->closed) break;
    if (ec) {
      // Out of descriptors, most likely: the proxy's own connections come first.
      delay = std::clamp(delay * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      LogDiagnostic("http: service accept error: " + ErrorText(ec));
      pause.expires_after(delay);
      co_await pause.async_wait(kAwait);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    error_code ignored;
    if (s->open.Size() >= s->options.maxConnections && !s->GiveUpLongestIdle()) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_unique<Connection>(std::move(socket), s->server, &s->open);
    s->held.store(s->open.Size());
    asio::co_spawn(s->ioc, State::ServeOne({s, std::move(conn)}), asio::detached);
  }
}

ServiceListener::StartResult ServiceListener::Start(asio::io_context& ioc,
                                                    ServiceListenerOptions options) {
  ListenResult listening = options.listenFd >= 0
                               ? Adopt(ioc, options.listenFd)
                               : Listen(ioc, options.address, /*reusePort=*/false);
  if (!listening) return Fail(std::move(listening).error());
  tcp::acceptor acceptor = std::move(*listening);
  error_code ec;
  const unsigned short bound = acceptor.local_endpoint(ec).port();

  auto state = std::make_shared<State>(ioc, std::move(acceptor), std::move(options));
  state->port = bound;
  state->fd = state->acceptor.native_handle();
  asio::co_spawn(ioc, State::AcceptLoop(state), asio::detached);
  return std::unique_ptr<ServiceListener>(new ServiceListener(state));
}

ServiceListener::~ServiceListener() { Close(); }

void ServiceListener::Close() {
  asio::post(state_->ioc, [s = state_] { s->CloseNow(); });
}

void ServiceListener::StopAccepting() {
  asio::post(state_->ioc, [s = state_] { s->StopAcceptingNow(); });
}

unsigned short ServiceListener::Port() const { return state_->port; }

int ServiceListener::Descriptor() const { return state_->fd; }

std::size_t ServiceListener::Held() const { return state_->held.load(); }

}  // namespace tarnwell::web
