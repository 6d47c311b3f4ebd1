#pragma once

// The agent client: one per worker, used on that worker's event loop by every request it serves.
// Each Intercept call carries one exchange (request line, answer line) over a pooled connection,
// tries again on the next connection when an exchange fails, and reports failed calls to the log.
// The clients of one process are made together and share a ClientShared: the limit on connections
// open to the agent and the failure reporter, so that failures are reported at most once per
// interval for the whole process. The pool sizes are the process's, shared out among the workers'
// pools, so that they mean the same whatever the number of workers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "log/logger.h"
#include "protocol/agent_request.h"

namespace tarnwell::proxy {
struct AgentMetrics;  // proxy/metrics.h
}  // namespace tarnwell::proxy

namespace tarnwell::client {

// The protocol records and results the client takes and gives.
using protocol::AgentRequest;
using protocol::AgentResult;
using protocol::ErrorLogRequest;
using protocol::RedirectionRequest;
using protocol::RedirectionResponse;

// The longest answer line taken from the agent, its line feed included. An answer is a status and
// a location, and a location is a URL: this is eight times the 8000 octets that RFC 9110 asks
// every sender and recipient of a URI to support, and it bounds what one exchange holds. A longer
// line fails the exchange, and its connection is closed.
inline constexpr std::size_t kMaxAnswerLine = 64 * 1024;

class ConnPool;
struct AgentConn;
class ClientShared;
class Pipeline;

// agent.pipeline_max_in_flight: questions in flight on one pipelined connection.
inline constexpr int64_t kMinPipelineInFlight = 1;
inline constexpr int64_t kMaxPipelineInFlight = 1024;

// How the proxy holds the agent client.
class intercepter {
 public:
  virtual ~intercepter() = default;
  virtual boost::asio::awaitable<AgentResult> Intercept(const AgentRequest& request) = 0;
};

struct ClientOptions {
  std::string address;
  // Both for the whole process: the workers' pools share them out (ShareOf, base/share.h).
  int64_t initialConnections = 2;    // dialled at start
  int64_t maxConnections = 30;       // idle connections kept
  int64_t maxOpenConnections = 256;  // open at once across every worker; 0 or less: no limit
  int64_t errorLogInterval = 60;
  std::chrono::milliseconds connectTimeout{1000};  // 0: no limit
  std::chrono::milliseconds timeout{1000};         // one Intercept call; 0: no limit
  // Many questions in flight on each connection, each with an identifier that its answer echoes
  // (proxy/client/pipeline.h); off: one exchange at a time, as every agent understands.
  bool pipeline = false;
  int64_t pipelineMaxInFlight = 32;  // kMinPipelineInFlight to kMaxPipelineInFlight
};

// Why `options` cannot be used: a pipeline_max_in_flight out of its range; nullopt when they can.
std::optional<std::string> PipelineOptionsProblem(const ClientOptions& options);

// What the agent clients of one process share. Thread-safe.
std::shared_ptr<ClientShared> NewClientShared(const ClientOptions& options);

class Client final : public intercepter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Makes one client for each of `loops`, which must not be running yet, or be run by another
  // thread; each client is then used on its loop only. The pool sizes of `options` are totals:
  // worker i's pool dials ShareOf(initial, n, i) connections and keeps ShareOf(max, n, i) idle,
  // none when that is 0. The filling is one for the process: it is logged once with the totals,
  // the initial connections are dialled one after the other, each on its own loop, and when one
  // dial fails every connection made is closed, the failure is logged once and every pool starts
  // empty. `shared`: the state shared with clients made otherwise; none: a state of their own.
  static Result<std::vector<std::unique_ptr<Client>>> NewForWorkers(
      const logging::FieldLogger& logger, const ClientOptions& options,
      const std::vector<boost::asio::io_context*>& loops,
      std::shared_ptr<ClientShared> shared = nullptr);
  // One client on `ioc`, its pool holding the whole sizes.
  static Result<std::unique_ptr<Client>> New(const logging::FieldLogger& logger,
                                             const ClientOptions& options,
                                             boost::asio::io_context& ioc,
                                             std::shared_ptr<ClientShared> shared = nullptr);
  ~Client() override;

  boost::asio::awaitable<AgentResult> Intercept(const AgentRequest& request) override;

  // Whether an error report may be written at `now`.
  bool canLogError(std::chrono::system_clock::time_point now) const;
  // Idle connections of this client's pool.
  std::size_t IdleCount() const;
  // Replaces the wall clock of the error reporter (tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  // Counts every Intercept call here from now on (its time, by command, and its failure); null:
  // none. Set before the client's loop runs; the counts are written on that loop only.
  // The idle connections are read off the pool's own count, at each scrape.
  void SetMetrics(proxy::AgentMetrics* metrics);

 private:
  Client(logging::FieldLogger logger, std::unique_ptr<ConnPool> pool, const ClientOptions& options,
         std::shared_ptr<ClientShared> shared);
  boost::asio::awaitable<AgentResult> handle(
      const std::shared_ptr<AgentConn>& conn, std::string_view line,
      std::optional<std::chrono::steady_clock::time_point> deadline);
  void reportError(const std::string& error);
  // Counts a finished call in the metrics and reports its failure.
  void finishCall(const AgentRequest& request, std::chrono::steady_clock::time_point started,
                  const AgentResult& result);

  int64_t errorLogInterval;
  std::unique_ptr<ConnPool> pool;
  logging::FieldLogger logger;
  std::chrono::milliseconds timeout_;
  Clock clock_;
  // The reporter state (errorCount, lastErrorTime, logging) and the connection limit.
  std::shared_ptr<ClientShared> shared_;
  proxy::AgentMetrics* metrics_ = nullptr;
  // Set when agent.pipeline is on; destroyed before the pool whose connections it holds.
  std::unique_ptr<Pipeline> pipeline_;
};

// Writes a request line, or what is left of one, on a connected socket: the write's error text.
boost::asio::awaitable<std::optional<std::string>> writeRequest(AgentConn& conn,
                                                                std::string_view line);

}  // namespace tarnwell::client
