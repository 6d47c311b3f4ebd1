#pragma once

// The proxy front: the Proxy record, its two handlers (logMiddleware, which reports each request to
// the agent, and redirectionMiddleware, which asks the agent what to do with it) and Run, which
// serves HTTP through them and the forwarder. The Proxy is built once at start-up and only read
// afterwards; Run gives each worker a copy of its own.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "proxy/client/client.h"
#include "web/client/transport.h"
#include "web/http/http.h"
#include "web/server/server.h"

namespace tarnwell::proxy {

struct WorkerMetrics;  // proxy/metrics.h
class AccessLog;       // proxy/access_log.h

struct ProxyConfig {
  bool exposeDebug = false;
  bool exposeEnabled = true;
  std::string exposeName;
  bool passthrough = true;
  // The client's X-Forwarded-* and X-Real-Ip are believed: kept when forwarding, and the agent's
  // scheme follows X-Forwarded-Proto. False when clients connect directly.
  bool trustForwardedHeaders = true;
};

// How Run serves: worker threads, listener limits, backend pool. Counts are the process's:
// `maxConnections` is one limit for every worker together, and the idle backend connections of
// `transport.maxIdleConnsPerHost` are shared out among the workers.
struct ServeOptions {
  std::size_t threads = 0;  // workers, each an event loop on a thread of its own; 0: half the cores
  std::chrono::milliseconds readHeaderTimeout{60'000};
  // Longest wait for the next bytes of a request body; 0: none.
  std::chrono::milliseconds bodyTimeout{60'000};
  // Longest a write to a client (an answer or a websocket frame) may make no progress; 0: none.
  std::chrono::milliseconds writeTimeout{60'000};
  // A websocket tunnel with no frame in either direction for this long is closed; 0: none.
  std::chrono::milliseconds websocketIdleTimeout{0};
  std::size_t maxConnections = 0;
  // Longest a drain (SIGTERM, SIGINT) waits for open connections before closing them; 0: none.
  std::chrono::milliseconds shutdownTimeout{30'000};
  // A listening socket handed down to us, served on instead of binding the listen address.
  int listenFd = -1;
  bool reusePort = false;  // SO_REUSEPORT on the bound listening socket
  // Called with the listening descriptor once it listens, before Run accepts on it.
  std::function<void(int)> onListening;
  web::TransportOptions transport;
};

class Proxy {
 public:
  client::intercepter* client = nullptr;
  std::string address;
  std::string forwardAddress;
  logging::FieldLogger logger;
  // The process's default logger (entries without the "instance" field), into which the forwarder,
  // the websocket pass-through and the proxy's own faults log; a default handle logs nothing.
  logging::FieldLogger defaultLogger;
  bool exposeDebug = false;
  bool exposeEnabled = true;
  std::string exposeName;
  bool passthrough = true;
  bool trustForwardedHeaders = true;
  // The worker's counts, written by the handlers; null: not counted.
  WorkerMetrics* metrics = nullptr;
  // Where logMiddleware writes each request's line, and Run each refused request's; null: none.
  AccessLog* accessLog = nullptr;

  std::unique_ptr<web::Handler> redirectionMiddleware(web::Handler* next) const;
  std::unique_ptr<web::Handler> logMiddleware(web::Handler* next) const;
  void setStatusHeader(web::Headers& h, std::string_view status) const;
  void addViaHeader(web::Headers& h, std::string_view proto) const;

  // One worker of Run: its event loop and the agent client whose connections live on that loop.
  struct Worker {
    boost::asio::io_context* ioc = nullptr;
    client::intercepter* client = nullptr;
    WorkerMetrics* metrics = nullptr;  // null: not counted
  };

  // Serves on the workers until the listener fails or `shutdown` has drained the server. Each
  // worker has its own backend pool and agent client, so a request never leaves the thread that
  // accepted it.
  web::ServeResult Run(const std::vector<Worker>& workers, const ServeOptions& options,
                       web::Shutdown* shutdown = nullptr) const;
};

// The number of workers `options` asks for.
std::size_t WorkerCount(const ServeOptions& options);

Proxy NewProxy(logging::FieldLogger logger, std::string address, std::string forwardAddress,
               client::intercepter* client, const ProxyConfig& config);

// The machine's host name, or "localhost" when it cannot be had.
std::string HostNameOr(std::string_view fallback);

// The answers the proxy makes itself. An agent's status that no final status line carries is
// logged on `log` and answered with 500.
boost::asio::awaitable<void> WriteRedirect(web::ResponseWriter& w, const web::Request& r,
                                           std::string_view location, int status,
                                           const logging::FieldLogger& log);
boost::asio::awaitable<void> WriteUnavailable(web::ResponseWriter& w);

}  // namespace tarnwell::proxy
