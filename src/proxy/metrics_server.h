#pragma once

// The metrics listener (metrics.listen): GET /metrics gives every worker's counts, summed, and the
// process's figures in the Prometheus text format; GET /healthz answers 200 while the proxy
// serves and 503 while it drains; other paths 404, other methods 405. It runs on one worker's
// event loop (the first), with its own small connection limit and short time limits, and reads
// the workers' counts with relaxed loads: it never writes them.

#include <functional>
#include <memory>
#include <string>

#include "proxy/metrics.h"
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
  // Binds `address` now and serves once `ioc` runs. `draining` as for MetricsHandler.
  static StartResult Start(boost::asio::io_context& ioc, const std::string& address,
                           const Metrics& metrics, std::function<bool()> draining = {});

  void Close() { listener_->Close(); }
  unsigned short Port() const { return listener_->Port(); }

 private:
  MetricsServer() = default;
  // The handler outlives the listener's connections: the process ends before either goes.
  std::unique_ptr<MetricsHandler> handler_;
  std::unique_ptr<web::ServiceListener> listener_;
};

}  // namespace tarnwell::proxy
