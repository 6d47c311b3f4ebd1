#pragma once

// The agent client: one per process, shared by every request. Each Intercept call carries one
// exchange (request line, answer line) over a pooled connection, tries again on the next
// connection when an exchange fails, and reports failed calls to the log at most once per
// interval. Safe for many concurrent callers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxy/client/agent_request.h"
#include "proxy/logger.h"

namespace tarnwell::config {
class Registry;
}

namespace tarnwell::client {

class ConnPool;
struct AgentConn;

// How the proxy holds the agent client.
class intercepter {
 public:
  virtual ~intercepter() = default;
  virtual boost::asio::awaitable<AgentResult> Intercept(const AgentRequest& request) = 0;
};

struct ClientOptions {
  std::string address;
  int64_t initialConnections = 2;
  int64_t maxConnections = 30;
  int64_t errorLogInterval = 60;
  std::chrono::milliseconds connectTimeout{1000};  // 0: no limit
  std::chrono::milliseconds timeout{1000};         // one Intercept call; 0: no limit
};

// Reads the agent.* settings.
ClientOptions OptionsFromConfig(const config::Registry& registry);

class Client final : public intercepter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct NewResult {
    std::unique_ptr<Client> client;
    std::string error;  // set when client is null
  };
  // Makes the pool (dialling the initial connections on `ioc`, which must not be running yet, or
  // be run by another thread) and the client.
  static NewResult New(const logging::FieldLogger& logger, const ClientOptions& options,
                       boost::asio::io_context& ioc);
  // The same, from within a coroutine.
  static boost::asio::awaitable<NewResult> NewAsync(logging::FieldLogger logger,
                                                    ClientOptions options);
  ~Client() override;

  boost::asio::awaitable<AgentResult> Intercept(const AgentRequest& request) override;

  // Whether an error report may be written at `now`.
  bool canLogError(std::chrono::system_clock::time_point now) const;
  std::size_t IdleCount() const;
  // Replaces the wall clock of the error reporter (tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  Client(logging::FieldLogger logger, std::unique_ptr<ConnPool> pool, const ClientOptions& options);
  boost::asio::awaitable<AgentResult> handle(const std::shared_ptr<AgentConn>& conn,
                                             std::string_view line,
                                             std::optional<std::chrono::steady_clock::time_point>
                                                 deadline);
  void reportError(const std::string& error);

  // Reporter state, guarded by reporterMu_.
  uint64_t errorCount = 0;
  int64_t errorLogInterval;
  std::optional<std::chrono::system_clock::time_point> lastErrorTime;
  bool logging = false;
  std::unique_ptr<ConnPool> pool;
  logging::FieldLogger logger;
  std::chrono::milliseconds timeout_;
  Clock clock_;
  mutable std::mutex reporterMu_;
};

// Writes one request line and reads one answer line on a connected socket (exposed for tests).
boost::asio::awaitable<std::optional<std::string>> writeRequest(AgentConn& conn,
                                                                std::string_view line);
boost::asio::awaitable<AgentResult> readResponse(AgentConn& conn);

}  // namespace tarnwell::client
