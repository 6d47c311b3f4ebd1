#include "proxy/metrics_server.h"

#include <pthread.h>

#include <thread>

#include "proxy/metrics_text.h"
#include "proxy/process_stats.h"
#include "web/server/socket_activation.h"

namespace tarnwell::proxy {
namespace {

// A scrape is one small request answered at once: these bound what a client of the listener can
// hold, whatever the proxy's own limits are.
constexpr std::size_t kMaxConnections = 8;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::chrono::seconds kTimeLimit{10};
// How long a connection may wait for its next request, its head included: a scraper sends its
// request as it connects, and one that keeps its connection between scrapes holds a slot the
// listener gives to a new connection anyway (see ServiceListener).
constexpr std::chrono::seconds kIdleLimit{5};

boost::asio::awaitable<void> WriteText(web::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  co_await w.Write(text);
}

}  // namespace

boost::asio::awaitable<void> MetricsHandler::ServeHTTP(web::ResponseWriter& w, web::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    co_await WriteText(w, 405, "method not allowed\n");
  } else if (r.url.path == "/metrics") {
    std::string body;
    body.reserve(8192);
    AppendExposition(body, metrics_.Sum(), ReadProcessStats());
    w.Header().Set("Content-Type", kExpositionContentType);
    w.WriteHeader(200);
    co_await w.Write(body);
  } else if (r.url.path == "/healthz") {
    if (draining_ && draining_()) {
      co_await WriteText(w, 503, "draining\n");
    } else {
      co_await WriteText(w, 200, "ok\n");
    }
  } else {
    co_await WriteText(w, 404, "404 page not found\n");
  }
}

MetricsServer::StartResult MetricsServer::Start(const std::string& address, const Metrics& metrics,
                                                std::function<bool()> draining, int listenFd) {
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  server->handler_ = std::make_unique<MetricsHandler>(metrics, std::move(draining));
  web::ServiceListenerOptions o;
  o.address = address;
  o.maxConnections = kMaxConnections;
  o.listenFd = listenFd;
  o.server.handler = server->handler_.get();
  o.server.maxHeaderBytes = kMaxHeaderBytes;
  o.server.readHeaderTimeout = kIdleLimit;
  o.server.bodyTimeout = kTimeLimit;
  o.server.writeTimeout = kTimeLimit;
  auto started = web::ServiceListener::Start(server->ioc_, std::move(o));
  if (!started) return Fail(std::move(started).error());
  server->listener_ = std::move(*started);
  server->thread_ = std::thread([&ioc = server->ioc_] {
    // Named for `top -H` and the like: its CPU is the scrapes'.
    ::pthread_setname_np(::pthread_self(), "metrics");
    ioc.run();
  });
  return server;
}

MetricsServer::~MetricsServer() {
  // What the loop still holds (the listener's coroutines) goes with it.
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

void MetricsServer::StopAccepting(std::chrono::milliseconds limit) {
  // Posted to the server's loop; the count it waits on is the listener's atomic one.
  listener_->StopAccepting();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (listener_->Held() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

MetricsSetup SetUpMetrics(const std::string& address, std::vector<Proxy::Worker>& workers,
                          const std::vector<std::unique_ptr<client::Client>>& clients,
                          const logging::FieldLogger& log, std::function<bool()> draining,
                          int inheritedFd) {
  MetricsSetup out;
  if (address.empty()) return out;
  out.metrics = std::make_unique<Metrics>(workers.size());
  for (std::size_t i = 0; i < workers.size(); ++i) {
    workers[i].metrics = &out.metrics->Worker(i);
    clients[i]->SetMetrics(&out.metrics->Worker(i).agent);
  }
  auto started = MetricsServer::Start(address, *out.metrics, std::move(draining), inheritedFd);
  if (!started) {
    out.error = std::move(started).error().text;
    log.Error(out.error);
    return out;
  }
  out.server = std::move(*started);
  log.Infof("metrics on %s", inheritedFd >= 0 ? web::LocalAddressText(inheritedFd) : address);
  return out;
}

}  // namespace tarnwell::proxy
