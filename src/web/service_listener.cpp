#include "web/service_listener.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "base/error_text.h"
#include "log/logger.h"
#include "web/connection.h"
#include "web/diagnostic.h"
#include "web/listen_socket.h"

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
    open.reserve(options.maxConnections);
  }

  void CloseNow() {
    if (closed) return;
    closed = true;
    error_code ignored;
    acceptor.close(ignored);
    // Each connection's coroutine sees its read or write fail and ends.
    for (Connection* c : open) c->socket_.close(ignored);
  }

  // At the limit: closes the connection that has waited the longest for a request, with nothing
  // of one received, and gives its place up; false when every connection is busy with one.
  bool GiveUpLongestIdle() {
    const auto idle = std::min_element(open.begin(), open.end(), [](Connection* a, Connection* b) {
      if (a->awaitingFirst_ != b->awaitingFirst_) return a->awaitingFirst_;
      return a->awaitingSince_ < b->awaitingSince_;
    });
    if (idle == open.end() || !(*idle)->awaitingFirst_) return false;
    error_code ignored;
    (*idle)->socket_.close(ignored);  // its wait fails and its coroutine ends
    open.erase(idle);
    return true;
  }

  // Each coroutine holds the state: it outlives the listener object when it must.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> s);
  static asio::awaitable<void> ServeOne(std::shared_ptr<State> s, std::unique_ptr<Connection> c);

  asio::io_context& ioc;
  tcp::acceptor acceptor;
  const ServiceListenerOptions options;
  YieldingHandler yielding;  // in front of options.server.handler
  ServerOptions server;      // the connections' options: options.server with `yielding`
  unsigned short port = 0;
  // The connections being served, counted from their accept on (a connection given up leaves at
  // once, before its coroutine has ended).
  std::vector<Connection*> open;
  bool closed = false;
};

asio::awaitable<void> ServiceListener::State::ServeOne(std::shared_ptr<State> s,
                                                       std::unique_ptr<Connection> c) {
  try {
    co_await c->Serve();
  } catch (const std::exception& e) {
    logging::Default().Errorf("http: connection ended: %s", e.what());
  }
  std::erase(s->open, c.get());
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
    if (s->open.size() >= s->options.maxConnections && !s->GiveUpLongestIdle()) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_unique<Connection>(std::move(socket), s->server);
    s->open.push_back(conn.get());
    asio::co_spawn(s->ioc, State::ServeOne(s, std::move(conn)), asio::detached);
  }
}

ServiceListener::StartResult ServiceListener::Start(asio::io_context& ioc,
                                                    ServiceListenerOptions options) {
  ListenResult listening = Listen(ioc, options.address, /*reusePort=*/false);
  if (!listening.acceptor) return StartResult{nullptr, listening.error};
  tcp::acceptor acceptor = std::move(*listening.acceptor);
  error_code ec;
  const unsigned short bound = acceptor.local_endpoint(ec).port();

  auto state = std::make_shared<State>(ioc, std::move(acceptor), std::move(options));
  state->port = bound;
  asio::co_spawn(ioc, State::AcceptLoop(state), asio::detached);
  return StartResult{std::unique_ptr<ServiceListener>(new ServiceListener(state)), {}};
}

ServiceListener::~ServiceListener() { Close(); }

void ServiceListener::Close() {
  asio::post(state_->ioc, [s = state_] { s->CloseNow(); });
}

unsigned short ServiceListener::Port() const { return state_->port; }

}  // namespace tarnwell::web
