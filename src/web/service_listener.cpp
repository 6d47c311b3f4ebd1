#include "web/service_listener.h"

#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "base/error_text.h"
#include "log/logger.h"
#include "web/connection.h"
#include "web/connection_set.h"
#include "web/diagnostic.h"
#include "web/listen_socket.h"

namespace tarnwell::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct ServiceListener::State {
  State(asio::io_context& i, tcp::acceptor a, ServiceListenerOptions o)
      : ioc(i), acceptor(std::move(a)), options(std::move(o)) {}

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

  // Each coroutine holds the state: it outlives the listener object when it must.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> s);
  static asio::awaitable<void> ServeOne(std::shared_ptr<State> s, tcp::socket socket);

  asio::io_context& ioc;
  tcp::acceptor acceptor;
  const ServiceListenerOptions options;
  unsigned short port = 0;
  int fd = -1;
  ConnectionSet open;                // the connections being served
  std::atomic<std::size_t> held{0};  // open.Size(), for other threads
  bool closed = false;
};

asio::awaitable<void> ServiceListener::State::ServeOne(std::shared_ptr<State> s,
                                                       tcp::socket socket) {
  {
    Connection conn(std::move(socket), s->options.server, &s->open);
    s->held.store(s->open.Size());
    try {
      co_await conn.Serve();
    } catch (const std::exception& e) {
      logging::Default().Errorf("http: connection ended: %s", e.what());
    }
  }
  s->held.store(s->open.Size());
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
    if (s->open.Size() >= s->options.maxConnections) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(s->ioc, State::ServeOne(s, std::move(socket)), asio::detached);
  }
}

ServiceListener::StartResult ServiceListener::Start(asio::io_context& ioc,
                                                    ServiceListenerOptions options) {
  ListenResult listening = options.listenFd >= 0
                               ? Adopt(ioc, options.listenFd)
                               : Listen(ioc, options.address, /*reusePort=*/false);
  if (!listening.acceptor) return StartResult{nullptr, listening.error};
  tcp::acceptor acceptor = std::move(*listening.acceptor);
  error_code ec;
  const unsigned short bound = acceptor.local_endpoint(ec).port();

  auto state = std::make_shared<State>(ioc, std::move(acceptor), std::move(options));
  state->port = bound;
  state->fd = state->acceptor.native_handle();
  asio::co_spawn(ioc, State::AcceptLoop(state), asio::detached);
  return StartResult{std::unique_ptr<ServiceListener>(new ServiceListener(state)), {}};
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
