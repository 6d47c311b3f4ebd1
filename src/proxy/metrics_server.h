#pragma once

// The metrics listener (metrics.listen): GET /metrics gives every worker's counts, summed, and the
// process's figures in the Prometheus text format; GET /healthz answers 200 while the proxy
// serves and 503 while it drains; other paths 404, other methods 405. It runs on one worker's
// event loop (the first), with its own small connection limit and short time limits, and reads
// the workers' counts with relaxed loads: it never writes them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "log/logger.h"
#include "proxy/client/client.h"
#include "proxy/metrics.h"
#include "proxy/proxy.h"
#include "web/http.h"
#include "web/service_listener.h"

namespace tarnwell::proxy {

// The handler of the metrics listener. `draining` says whether the proxy drains now; empty: never.
class MetricsHandler final : public web::Handler {
 public:
  MetricsHandler(const Metrics& metrics, std::function<bool()> draining)
      : metrics_(metrics), draining_(std::move(draining)) {}

  boost::asio::awaitable<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override;

 private:
  const Metrics& metrics_;
  std::function<bool()> draining_;
};

// The listener and its handler, made at start-up. Close (from any thread) ends it: at the end of
// a drain, so that /healthz says 503 until then.
class MetricsServer {
 public:
  struct StartResult {
    std::unique_ptr<MetricsServer> server;
    std::string error;  // set when server is null
  };
  // Binds `address` now (or serves on `listenFd`, a socket handed down to us) and serves once
  // `ioc` runs. `draining` as for MetricsHandler.
  static StartResult Start(boost::asio::io_context& ioc, const std::string& address,
                           const Metrics& metrics, std::function<bool()> draining = {},
                           int listenFd = -1);

  void Close() { listener_->Close(); }
  // Accepts no more connections and answers the requests it holds, for a process that has handed
  // the listening socket over to another; then waits (at most `limit`) until they have ended.
  void StopAccepting(std::chrono::milliseconds limit);
  unsigned short Port() const { return listener_->Port(); }
  int Descriptor() const { return listener_->Descriptor(); }

 private:
  MetricsServer() = default;
  // The handler outlives the listener's connections: the process ends before either goes.
  std::unique_ptr<MetricsHandler> handler_;
  std::unique_ptr<web::ServiceListener> listener_;
};

// The metrics of a process and their listener, when metrics.listen is set; both live until the
// process ends.
struct MetricsSetup {
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<MetricsServer> server;
  std::string error;  // the listener could not be started (logged)
};

// With an address: gives each worker and its agent client a record to count in, and starts the
// listener on `ioc` (the first worker's loop), on `inheritedFd` when one was handed down; without
// one, nothing is counted or served. Call before the workers run. `draining` as for
// MetricsHandler.
MetricsSetup SetUpMetrics(const std::string& address, boost::asio::io_context& ioc,
                          std::vector<Proxy::Worker>& workers,
                          const std::vector<std::unique_ptr<client::Client>>& clients,
                          const logging::FieldLogger& log, std::function<bool()> draining = {},
                          int inheritedFd = -1);

}  // namespace tarnwell::proxy
