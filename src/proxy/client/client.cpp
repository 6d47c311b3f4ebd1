#include "proxy/client/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

#include "proxy/client/conn_pool.h"
#include "proxy/client/deadline.h"
#include "proxy/config.h"
#include "proxy/sys_error.h"

namespace tarnwell::client {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 4096;

std::string IoErrorText(const AgentConn& conn, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (conn.timedOut || ec == asio::error::operation_aborted) return "i/o timeout";
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + d;
}

}  // namespace

ClientOptions OptionsFromConfig(const config::Registry& registry) {
  ClientOptions o;
  o.address = registry.GetString("agent.connect");
  o.initialConnections = registry.GetInt("agent.pool_initial_connections");
  o.maxConnections = registry.GetInt("agent.pool_max_connections");
  o.errorLogInterval = registry.GetInt("agent.error_log_interval");
  if (registry.IsSet("agent.connect_timeout_ms"))
    o.connectTimeout = std::chrono::milliseconds(registry.GetInt("agent.connect_timeout_ms"));
  if (registry.IsSet("agent.timeout_ms"))
    o.timeout = std::chrono::milliseconds(registry.GetInt("agent.timeout_ms"));
  return o;
}

asio::awaitable<std::optional<std::string>> writeRequest(AgentConn& conn, std::string_view line) {
  auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(line.data(), line.size()),
                                            kAwait);
  if (ec) co_return "write to agent: " + IoErrorText(conn, ec);
  co_return std::nullopt;
}

asio::awaitable<AgentResult> readResponse(AgentConn& conn) {
  char buf[kReadBuffer];
  std::string line;
  for (;;) {
    // After a read that drained the socket, the reactor queues the next one until the socket is
    // readable instead of trying it first, so waiting for the answer costs no extra system call.
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(buf), kAwait);
    if (n > 0) {
      const std::string_view chunk(buf, n);
      const auto nl = chunk.find('\n');
      if (nl != std::string_view::npos) {
        // Bytes after the line feed belong to nobody: the agent sends one line per request.
        line.append(chunk.substr(0, nl + 1));
        co_return DecodeAnswerLine(line);
      }
      line.append(chunk);
    }
    if (ec) {
      AgentResult r;
      r.error = "could not read from agent: " + IoErrorText(conn, ec);
      co_return r;
    }
  }
}

Client::Client(logging::FieldLogger log, std::unique_ptr<ConnPool> p, const ClientOptions& options)
    : errorLogInterval(options.errorLogInterval),
      pool(std::move(p)),
      logger(std::move(log)),
      timeout_(options.timeout),
      clock_([] { return std::chrono::system_clock::now(); }) {}

Client::~Client() = default;

namespace {

asio::awaitable<ConnPool::CreateResult> NewConnPool(const DialTarget& target, int64_t initial,
                                                    int64_t max,
                                                    const logging::FieldLogger& logger) {
  if (logger.Enabled(logging::kDebug)) {
    logger.LogWith(logging::kDebug, "[client] filling the pool",
                   {{"initial_size", initial}, {"max_size", max}});
  }
  DialFn dial = [target, logger]() -> asio::awaitable<DialResult> {
    logger.Debug("[client] creating a new connection");
    co_return co_await Dial(target);
  };
  co_return co_await ConnPool::Create(initial, max, std::move(dial));
}

}  // namespace

asio::awaitable<Client::NewResult> Client::NewAsync(logging::FieldLogger logger,
                                                    ClientOptions options) {
  const DialTarget target = ChooseDialTarget(options.address, options.connectTimeout);
  auto created = co_await NewConnPool(target, options.initialConnections,
                                      options.maxConnections, logger);
  if (!created.pool) {
    logger.Errorf("[client] pool error: %s", created.error);
    created = co_await NewConnPool(target, 0, options.maxConnections, logger);
    if (!created.pool) co_return NewResult{nullptr, created.error};
  }
  co_return NewResult{
      std::unique_ptr<Client>(new Client(logger, std::move(created.pool), options)), {}};
}

Client::NewResult Client::New(const logging::FieldLogger& logger, const ClientOptions& options,
                              asio::io_context& ioc) {
  auto future = asio::co_spawn(ioc, NewAsync(logger, options), asio::use_future);
  ioc.run();
  ioc.restart();
  return future.get();
}

std::size_t Client::IdleCount() const { return pool->IdleCount(); }

asio::awaitable<AgentResult> Client::handle(
    const AgentConnPtr& conn, std::string_view line,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  Deadline guard(conn, deadline);
  if (auto err = co_await writeRequest(*conn, line)) {
    logger.Errorf("[client] %s", *err);
    AgentResult r;
    r.error = std::move(err);
    co_return r;
  }
  AgentResult result = co_await readResponse(*conn);
  guard.Disarm();
  if (result.error) {
    logger.Errorf("[client] %s", *result.error);
    co_return result;
  }
  if (logger.Enabled(logging::kDebug)) {
    logger.LogWith(logging::kDebug, "got response from the agent",
                   {{"should_redirect", result.response.has_value()}});
  }
  co_return result;
}

asio::awaitable<AgentResult> Client::Intercept(const AgentRequest& request) {
  std::string line;
  line.reserve(512);  // most lines fit: one allocation instead of a few regrowths
  AppendRequestLine(line, request);
  const auto deadline = DeadlineAfter(timeout_);

  // Connections taken during this call, given back when it ends, the last taken first.
  boost::container::small_vector<AgentConnPtr, 2> taken;
  AgentResult result;
  std::optional<std::string> lastError;
  const int64_t n = static_cast<int64_t>(pool->IdleCount());
  bool done = false;
  for (int64_t i = n; i >= 0; --i) {
    if (logger.Enabled(logging::kDebug)) {
      logger.LogWith(logging::kDebug, "trying to pass request to agent",
                     {{"remaining_tries", i},
                      {"pool_conns", static_cast<int64_t>(pool->IdleCount())}});
    }
    DialResult got = co_await pool->Take();
    if (!got.conn) {
      result.error = "could not get connection from pool: " + got.error;
      done = true;
      break;
    }
    taken.push_back(got.conn);
    AgentResult r = co_await handle(got.conn, line, deadline);
    if (!r.error) {
      result = std::move(r);
      done = true;
      break;
    }
    got.conn->unusable = true;
    lastError = std::move(r.error);
    // Past the call's deadline no further attempt starts: a hung agent costs one time limit.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
  }
  if (!done) result.error = "no connections available, last error: " + lastError.value_or("");
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) pool->Put(std::move(*it));
  if (result.error) reportError(*result.error);
  co_return result;
}

bool Client::canLogError(std::chrono::system_clock::time_point now) const {
  if (!lastErrorTime) return true;
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - *lastErrorTime).count();
  return elapsed + 1 > errorLogInterval;
}

void Client::reportError(const std::string& error) {
  uint64_t occurrences;
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(reporterMu_);
    ++errorCount;
    now = clock_();
    if (!canLogError(now) || logging) return;
    logging = true;
    occurrences = errorCount;
  }
  if (logger.Enabled(logging::kError)) {
    logger.LogWith(logging::kError, "[client] intercept error: " + error,
                   {{"occurences", occurrences},
                    {"pool_conns", static_cast<int64_t>(pool->IdleCount())}});
  }
  std::lock_guard lock(reporterMu_);
  errorCount = 0;
  lastErrorTime = now;
  logging = false;
}

}  // namespace tarnwell::client
