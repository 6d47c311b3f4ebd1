#include "proxy/metrics_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/host_port.h"
#include "log/log_writer.h"
#include "proxy/access_log.h"
#include "proxy/metrics_text.h"
#include "proxy/process_stats.h"
#include "proxy/status_page.h"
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
// The longest /healthz waits for the agent to accept a connection while it counts as failing,
// and how long its outcome stands: the probe blocks the listener's thread, so checks that come
// faster than this (a flood of them, or several load balancers) share one.
constexpr std::chrono::milliseconds kAgentProbeLimit{500};
constexpr std::chrono::seconds kAgentProbeReuse{1};

// Connects `fd` without blocking for longer than `limit`.
bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  int err = 0;
  socklen_t errLen = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
}

boost::asio::awaitable<void> WriteText(web::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  co_await w.Write(text);
}

}  // namespace

std::string_view HealthState(bool draining, bool passthrough, bool agentUp) {
  if (draining) return "draining";
  if (!passthrough && !agentUp) return "agent unreachable";
  return "ok";
}

bool AgentAccepts(const std::string& address, std::chrono::milliseconds limit) {
  if (!address.empty() && address.front() == '/') {
    sockaddr_un un{};
    if (address.size() >= sizeof un.sun_path) return false;
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.data(), address.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ConnectWithin(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un, limit);
    ::close(fd);
    return ok;
  }
  std::string host, port;
  if (!SplitHostPortLoose(address, host, port)) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0)
    return false;
  // One limit for all the addresses together, not one each.
  const auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    ok = ConnectWithin(fd, a->ai_addr, a->ai_addrlen, left);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

MetricsHandler::MetricsHandler(const Metrics& metrics, MetricsSources sources)
    : metrics_(metrics),
      sources_(std::move(sources)),
      status_(std::make_unique<StatusPage>()),
      started_(std::chrono::steady_clock::now()) {}

MetricsHandler::~MetricsHandler() = default;

std::string_view MetricsHandler::health(const Totals& t) {
  const bool draining = sources_.draining && sources_.draining();
  bool agentUp = t.agentUp;
  if (!draining && !agentUp && !sources_.passthrough && !sources_.agentAddress.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (!lastProbe_ || now - *lastProbe_ >= kAgentProbeReuse) {
      probeAccepted_ = AgentAccepts(sources_.agentAddress, kAgentProbeLimit);
      lastProbe_ = std::chrono::steady_clock::now();
    }
    agentUp = probeAccepted_;
  }
  return HealthState(draining, sources_.passthrough, agentUp);
}

boost::asio::awaitable<void> MetricsHandler::ServeHTTP(web::ResponseWriter& w, web::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    co_await WriteText(w, 405, "method not allowed\n");
  } else if (r.url.path == "/metrics") {
    std::string body;
    body.reserve(16384);
    ProcessFigures figures;
    figures.version = sources_.version;
    figures.accessDropped = sources_.accessLog != nullptr ? sources_.accessLog->Dropped() : 0;
    // Every drop goes through the one writer's queue: what is not the access log's is the logs'.
    figures.logDropped = logging::LogWriter::Instance().Dropped() - figures.accessDropped;
    AppendExposition(body, metrics_.Sum(), ReadProcessStats(), figures);
    w.Header().Set("Content-Type", kExpositionContentType);
    w.WriteHeader(200);
    co_await w.Write(body);
  } else if (r.url.path == "/healthz") {
    const std::string_view state = health(metrics_.Sum());
    co_await WriteText(w, state == "ok" ? 200 : 503, std::string(state) + "\n");
  } else if (r.url.path == "/status") {
    StatusSnapshot now;
    now.totals = metrics_.Sum();
    now.at = std::chrono::steady_clock::now();
    now.uptime = std::chrono::duration_cast<std::chrono::seconds>(now.at - started_);
    now.version = sources_.version;
    now.health = health(now.totals);
    const std::string page = status_->Render(now);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    co_await w.Write(page);
  } else {
    co_await WriteText(w, 404, "404 page not found\n");
  }
}

MetricsServer::StartResult MetricsServer::Start(const std::string& address, const Metrics& metrics,
                                                MetricsSources sources, int listenFd) {
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  server->handler_ = std::make_unique<MetricsHandler>(metrics, std::move(sources));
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
                          const logging::FieldLogger& log, MetricsSources sources,
                          int inheritedFd) {
  MetricsSetup out;
  if (address.empty()) return out;
  out.metrics = std::make_unique<Metrics>(workers.size());
  for (std::size_t i = 0; i < workers.size(); ++i) {
    workers[i].metrics = &out.metrics->Worker(i);
    clients[i]->SetMetrics(&out.metrics->Worker(i).agent);
  }
  auto started = MetricsServer::Start(address, *out.metrics, std::move(sources), inheritedFd);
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
