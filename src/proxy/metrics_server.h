#pragma once

// The metrics listener (metrics.listen): GET /metrics gives every worker's counts, summed, and the
// process's figures in the Prometheus text format; GET /healthz answers 200 while the proxy
// can serve and 503 while it cannot (it drains, or the agent fails while passthrough is off);
// GET /status is a page for people (proxy/status_page.h); other paths 404, other methods 405. It
// runs on a thread and event loop of its own, never on a worker's or the acceptor's, so that a
// scrape (or a client sending many) delays no proxied request; it has its own small connection
// limit and short time limits, and reads the workers' counts with relaxed loads: it never writes
// them.

#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "log/logger.h"
#include "proxy/client/client.h"
#include "proxy/metrics.h"
#include "proxy/proxy.h"
#include "web/http/http.h"
#include "web/server/service_listener.h"

namespace tarnwell::proxy {

class AccessLog;

// What the metrics listener reports besides the workers' counts.
struct MetricsSources {
  // Whether the proxy drains now; empty: never.
  std::function<bool()> draining;
  // With passthrough off, a failing agent fails every request: /healthz says so.
  bool passthrough = true;
  // The agent's address. While the agent counts as failing, /healthz tries to connect to it:
  // with passthrough off a load balancer sends no more requests, so no exchange would ever find
  // the agent back.
  std::string agentAddress;
  const AccessLog* accessLog = nullptr;  // its dropped lines; null: none
  std::string version;
};

// What /healthz says: "ok", "draining" or "agent unreachable"; only "ok" is a 200.
std::string_view HealthState(bool draining, bool passthrough, bool agentUp);

// Whether something accepts a connection at `address` (a Unix socket path, or host:port) within
// `limit`, for all its addresses together. Blocks the calling thread for that long at most, past
// the name lookup of a host that is not an address literal (the system resolver's own time).
bool AgentAccepts(const std::string& address, std::chrono::milliseconds limit);

class StatusPage;

// The handler of the metrics listener; runs on the listener's thread only.
class MetricsHandler final : public web::Handler {
 public:
  MetricsHandler(const Metrics& metrics, MetricsSources sources);
  ~MetricsHandler() override;

  boost::asio::awaitable<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override;

 private:
  std::string_view health(const Totals& t);

  const Metrics& metrics_;
  MetricsSources sources_;
  std::unique_ptr<StatusPage> status_;
  std::chrono::steady_clock::time_point started_;
  // The last probe of a failing agent and its outcome (see health).
  std::optional<std::chrono::steady_clock::time_point> lastProbe_;
  bool probeAccepted_ = false;
};

// The listener, its handler and the thread that serves them, made at start-up. Close (from any
// thread) ends the listener: /healthz says 503 through a drain, until the process ends. The
// destructor stops the thread and joins it.
class MetricsServer {
 public:
  using StartResult = Result<std::unique_ptr<MetricsServer>>;
  // Binds `address` now (or serves on `listenFd`, a socket handed down to us) and serves on a
  // thread of its own from then on. `metrics` must outlive the server; `sources` as for
  // MetricsHandler, called on that thread.
  static StartResult Start(const std::string& address, const Metrics& metrics,
                           MetricsSources sources = {}, int listenFd = -1);
  ~MetricsServer();

  void Close() { listener_->Close(); }
  // Accepts no more connections and answers the requests it holds, for a process that has handed
  // the listening socket over to another; then waits (at most `limit`) until they have ended.
  // From any thread but the server's own: the listener stops on that thread.
  void StopAccepting(std::chrono::milliseconds limit);
  unsigned short Port() const { return listener_->Port(); }
  // The listening descriptor, from any thread: taken once at the start. Valid until Close or
  // StopAccepting.
  int Descriptor() const { return listener_->Descriptor(); }

 private:
  MetricsServer() = default;
  // Declared first, destroyed last: the listener's connections and the handler they call are
  // gone before their loop.
  boost::asio::io_context ioc_{1};
  std::unique_ptr<MetricsHandler> handler_;
  std::unique_ptr<web::ServiceListener> listener_;
  std::thread thread_;
};

// The metrics of a process and their listener, when metrics.listen is set; both live until the
// process ends.
struct MetricsSetup {
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<MetricsServer> server;
  std::string error;  // the listener could not be started (logged)
};

// With an address: gives each worker and its agent client a record to count in, and starts the
// listener on its own thread, on `inheritedFd` when one was handed down; without one, nothing is
// counted or served. Call before the workers run, with the signals the process waits for blocked
// (the thread inherits the mask). `sources` as for MetricsHandler.
MetricsSetup SetUpMetrics(const std::string& address, std::vector<Proxy::Worker>& workers,
                          const std::vector<std::unique_ptr<client::Client>>& clients,
                          const logging::FieldLogger& log, MetricsSources sources = {},
                          int inheritedFd = -1);

}  // namespace tarnwell::proxy
