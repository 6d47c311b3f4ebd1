#include "proxy/client/client.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>
#include <tuple>

#include "base/error_text.h"
#include "base/share.h"
#include "base/time_limit.h"
#include "base/write_first.h"
#include "protocol/line_read.h"
#include "proxy/client/agent_dial.h"
#include "proxy/client/conn_pool.h"
#include "proxy/client/idle_watch.h"
#include "proxy/client/pipeline.h"
#include "proxy/metrics.h"

namespace tarnwell::client {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A connection keeps the room of its request line up to this; a longer line's goes with it.
constexpr std::size_t kKeptRequestLine = 8 * 1024;

std::string IoErrorText(const AgentConn& conn, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return kEOFText;
  if (conn.timedOut || ec == asio::error::operation_aborted) return kTimeoutText;
  return ErrorText(ec);
}

// Clamped again for options that did not come from the configuration: now plus years is far from
// the end of the clock's range.
std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + ClampedMillis(d.count());
}

}  // namespace

// Shared by the clients of every worker: the connection limit (its own atomics), and the reporter
// state, off the request's hot path, under a mutex that is never held while a line is logged.
class ClientShared {
 public:
  explicit ClientShared(int64_t maxOpen) : limit(ConnLimit::Make(maxOpen)) {}

  const std::shared_ptr<ConnLimit> limit;
  std::mutex mu;
  uint64_t errorCount = 0;
  std::optional<std::chrono::system_clock::time_point> lastErrorTime;
  bool logging = false;
};

std::shared_ptr<ClientShared> NewClientShared(const ClientOptions& options) {
  return std::make_shared<ClientShared>(options.maxOpenConnections);
}

asio::awaitable<std::optional<std::string>> writeRequest(AgentConn& conn, std::string_view line) {
  auto [ec, n] =
      co_await asio::async_write(conn.socket, asio::buffer(line.data(), line.size()), kAwait);
  if (ec) co_return IoErrorText(conn, ec);  // the write's own error, as the caller logs it
  co_return std::nullopt;
}

namespace {

// Writes what the socket takes of `line` at once (base/write_first.h), as it takes a line of common
// size whole, and sets `sent` to the number of bytes; the write's own error text when it fails.
// The asynchronous write of the rest would also need a coroutine frame of its own.
std::optional<std::string> WriteLineNow(AgentConn& conn, std::string_view line, std::size_t& sent) {
  boost::system::error_code ec;
  sent = WriteNow(conn.socket, asio::buffer(line.data(), line.size()), ec);
  if (ec) return IoErrorText(conn, ec);
  return std::nullopt;
}

// Takes the `n` bytes just read into the connection's buffer as the next part of the answer line,
// gathered in `line` when it takes more than one read: the outcome once the line is complete or
// over the limit, nothing while it goes on.
std::optional<AgentResult> TakeAnswerBytes(AgentConn& conn, std::string& line, std::size_t n) {
  const std::string_view chunk(conn.readBuffer.data(), n);
  const auto nl = chunk.find('\n');
  // The line feed must fit too: a line that has reached the limit without one is over it.
  const std::size_t length = line.size() + (nl == std::string_view::npos ? n + 1 : nl + 1);
  if (length > kMaxAnswerLine) {
    conn.unusable = true;
    conn.answerTooLong = true;
    AgentResult r;
    r.error = "could not read from agent: answer line too long";
    return r;
  }
  if (nl == std::string_view::npos) {
    line.append(chunk);
    return std::nullopt;
  }
  // Bytes after the line feed answer nothing that was asked (the read of a LineBuffer also takes
  // what already waits on the socket behind the line): the agent is out of step on this
  // connection, which is closed when the call ends. The answer came first, to the one request
  // line sent on it, and stands.
  if (nl + 1 < n) conn.unusable = true;
  if (line.empty()) return protocol::DecodeAnswerLine(chunk.substr(0, nl + 1));
  line.append(chunk.substr(0, nl + 1));
  return protocol::DecodeAnswerLine(line);
}

// What came on a connection taken from the idle queue, before its request line is written: the
// outcome of its watch when that has ended, else what the socket holds right now, which the
// watch may not have been given yet (idle_watch.cpp). A new
// connection has had no answer that anything could follow, and is not looked at.
std::optional<std::string> StrayInput(AgentConn& conn) {
  constexpr char kBytes[] = "bytes before the request line";
  if (conn.watchEnded) {
    const auto [ec, n] = TakeWatchOutcome(conn);
    if (n > 0) return kBytes;
    return IoErrorText(conn, ec);
  }
  if (!conn.watchReading) return std::nullopt;
  char byte;
  ssize_t got;
  do {
    got = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return kBytes;
  if (got == 0) return kEOFText;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  return ErrnoText(errno);
}

}  // namespace

Client::Client(logging::FieldLogger log, std::unique_ptr<ConnPool> p, const ClientOptions& options,
               std::shared_ptr<ClientShared> shared)
    : errorLogInterval(options.errorLogInterval),
      pool(std::move(p)),
      logger(std::move(log)),
      timeout_(options.timeout),
      clock_([] { return std::chrono::system_clock::now(); }),
      shared_(std::move(shared)) {
  if (options.pipeline) {
    pipeline_ = std::make_unique<Pipeline>(*pool, shared_->limit, logger,
                                           static_cast<std::size_t>(options.pipelineMaxInFlight));
  }
}

Client::~Client() = default;

namespace {

// Runs `op` on `ioc` until it has ended, from a thread that does not run the loop otherwise. Only
// until it has ended: the connect deadlines of the initial connections leave timer waits behind
// that end at their deadline (up to the connect time limit), and start-up must not wait for them.
// They end later on the running loop.
template <typename T>
asio::awaitable<std::optional<T>> AsOptional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
template <typename T>
T RunToEnd(asio::io_context& ioc, asio::awaitable<T> op) {
  // Wrapped: a future's value must have a default, which a Result has not.
  auto future = asio::co_spawn(ioc, AsOptional(std::move(op)), asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  ioc.restart();
  return std::move(*future.get());
}

using Pools = std::vector<std::unique_ptr<ConnPool>>;  // one per loop

// The pool of the process, as one pool per loop sharing out the sizes.
Result<Pools> NewConnPool(const DialTarget& target, int64_t initial, int64_t max,
                          const logging::FieldLogger& logger,
                          const std::shared_ptr<ConnLimit>& limit,
                          const std::vector<asio::io_context*>& loops) {
  if (logger.Enabled(logging::kDebug)) {
    logger.LogWith(logging::kDebug, "[client] filling the pool",
                   {{"initial_size", initial}, {"max_size", max}});
  }
  if (Status<> sizes = CheckCapacity(initial, max); !sizes) return Fail(std::move(sizes.error()));
  const DialFn dial = [target, logger]() -> asio::awaitable<Result<AgentConnPtr>> {
    logger.Debug("[client] creating a new connection");
    co_return co_await Dial(target);
  };
  Pools pools;
  const std::size_t n = loops.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto created = RunToEnd(
        *loops[i], ConnPool::Create(ShareOf(initial, n, i), ShareOf(max, n, i), dial, limit));
    // The pool fills whole or not at all: destroying the pools made so far closes their
    // connections, as a single pool closes its own.
    if (!created) return Fail(std::move(created.error()));
    pools.push_back(std::move(*created));
  }
  return pools;
}

}  // namespace

Result<std::vector<std::unique_ptr<Client>>> Client::NewForWorkers(
    const logging::FieldLogger& logger, const ClientOptions& options,
    const std::vector<asio::io_context*>& loops, std::shared_ptr<ClientShared> shared) {
  if (auto refused = PipelineOptionsProblem(options)) return Fail(std::move(*refused));
  if (!shared) shared = NewClientShared(options);
  const DialTarget target = ChooseDialTarget(options.address, options.connectTimeout);
  Result<Pools> made = NewConnPool(target, options.initialConnections, options.maxConnections,
                                   logger, shared->limit, loops);
  if (!made) {
    logger.Errorf("[client] pool error: %s", made.error().text);
    made = NewConnPool(target, 0, options.maxConnections, logger, shared->limit, loops);
    if (!made) return Fail(std::move(made.error()));
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (auto& pool : *made)
    clients.push_back(
        std::unique_ptr<Client>(new Client(logger, std::move(pool), options, shared)));
  return clients;
}

Result<std::unique_ptr<Client>> Client::New(const logging::FieldLogger& logger,
                                            const ClientOptions& options, asio::io_context& ioc,
                                            std::shared_ptr<ClientShared> shared) {
  auto made = NewForWorkers(logger, options, {&ioc}, std::move(shared));
  if (!made) return Fail(std::move(made.error()));
  return std::move(made->front());
}

std::size_t Client::IdleCount() const { return pool->IdleCount(); }

asio::awaitable<AgentResult> Client::handle(
    const AgentConnPtr& conn, std::string_view line,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  ScopedDeadline guard = conn->Bound(deadline);
  // What came on an idle connection answers nothing that this exchange asks. It is refused
  // before the request line goes out, and the call asks on another connection.
  if (auto stray = StrayInput(*conn)) {
    AgentResult r;
    r.error = "could not read from agent: " + *stray;
    logger.Errorf("[client] %s", *r.error);
    co_return r;
  }
  // The rest of a line that the socket did not take at once waits for room.
  std::size_t sent = 0;
  std::optional<std::string> err = WriteLineNow(*conn, line, sent);
  if (!err && sent < line.size()) err = co_await writeRequest(*conn, line.substr(sent));
  if (err) {
    logger.Errorf("[client] %s", *err);
    AgentResult r;
    r.error = std::move(err);
    co_return r;
  }
  // The answer, read here rather than in a coroutine of its own, which would cost a frame.
  AgentResult result;
  std::string partial;  // only for an answer that takes more than one read
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    // The first read is the watch of the idle connection, when it had one: it goes on.
    if (conn->watchReading) co_await AwaitWatch(*conn, asio::use_awaitable);
    if (conn->watchEnded) {
      std::tie(ec, n) = TakeWatchOutcome(*conn);
    } else {
      std::tie(ec, n) = co_await conn->socket.async_read_some(
          protocol::LineReadBuffer(conn->readBuffer.data(), conn->readBuffer.size()), kAwait);
    }
    if (n > 0) {
      if (auto outcome = TakeAnswerBytes(*conn, partial, n)) {
        result = std::move(*outcome);
        break;
      }
    }
    if (ec) {
      result.error = "could not read from agent: " + IoErrorText(*conn, ec);
      break;
    }
  }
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

void Client::SetMetrics(proxy::AgentMetrics* metrics) {
  metrics_ = metrics;
  if (metrics_ != nullptr) {
    metrics_->idleSource = &pool->IdleGauge();
    metrics_->pipelinedSource = pipeline_ ? &pipeline_->OpenGauge() : nullptr;
  }
}

asio::awaitable<AgentResult> Client::Intercept(const AgentRequest& request) {
  const auto started = metrics_ != nullptr ? std::chrono::steady_clock::now()
                                           : std::chrono::steady_clock::time_point{};
  const auto deadline = DeadlineAfter(timeout_);
  if (pipeline_) {
    AgentResult pipelined = co_await pipeline_->Ask(request, deadline);
    finishCall(request, started, pipelined);
    co_return pipelined;
  }

  AgentResult result;
  std::optional<std::string> lastError;
  const int64_t n = MaxAttempts(pool->IdleCount()) - 1;
  bool done = false;
  for (int64_t i = n; i >= 0; --i) {
    if (logger.Enabled(logging::kDebug)) {
      logger.LogWith(
          logging::kDebug, "trying to pass request to agent",
          {{"remaining_tries", i}, {"pool_conns", static_cast<int64_t>(pool->IdleCount())}});
    }
    AgentConnPtr conn = pool->TakeIdle();
    if (!conn) {
      Result<AgentConnPtr> taken = co_await pool->Take(deadline);
      if (!taken) {
        result.error = "could not get connection from pool: " + taken.error().text;
        done = true;
        break;
      }
      conn = std::move(*taken);
    }
    // Written into the connection's own buffer, whose room serves its next exchanges too.
    std::string& line = conn->requestLine;
    line.clear();
    protocol::AppendRequestLine(line, request);
    AgentResult r;
    {
      const metrics::GaugeHold inUse(metrics_ != nullptr ? &metrics_->inUse : nullptr);
      r = co_await handle(conn, line, deadline);
    }
    if (line.capacity() > kKeptRequestLine) std::string().swap(line);
    if (!r.error) {
      result = std::move(r);
      pool->Put(std::move(conn));
      done = true;
      break;
    }
    // A failed connection is closed at once rather than at the end of the call: it holds one of
    // the slots of the connection limit, which the next attempt may need.
    conn->unusable = true;
    const bool askAgain = !conn->answerTooLong;
    pool->Put(std::move(conn));
    lastError = std::move(r.error);
    // Another connection is for a connection gone stale; an agent that answered with a line over
    // the limit would answer the same again, on every idle connection in turn.
    if (!askAgain) break;
    // Past the call's deadline no further attempt starts: a hung agent costs one time limit.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
  }
  if (!done) result.error = "no connections available, last error: " + lastError.value_or("");
  finishCall(request, started, result);
  co_return result;
}

void Client::finishCall(const AgentRequest& request, std::chrono::steady_clock::time_point started,
                        const AgentResult& result) {
  if (metrics_ != nullptr) {
    const auto command =
        request.Command() == "LOG" ? proxy::AgentCommand::kLog : proxy::AgentCommand::kGet;
    metrics_->CountExchange(command, std::chrono::steady_clock::now() - started,
                            result.error.has_value());
  }
  if (result.error) reportError(*result.error);
}

std::optional<std::string> PipelineOptionsProblem(const ClientOptions& options) {
  const int64_t n = options.pipelineMaxInFlight;
  if (n >= kMinPipelineInFlight && n <= kMaxPipelineInFlight) return std::nullopt;
  return "invalid agent.pipeline_max_in_flight " + std::to_string(n) + ": it must be " +
         std::to_string(kMinPipelineInFlight) + " to " + std::to_string(kMaxPipelineInFlight);
}

namespace {

bool CanLogErrorAt(const std::optional<std::chrono::system_clock::time_point>& last,
                   int64_t interval, std::chrono::system_clock::time_point now) {
  if (!last) return true;
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  return elapsed + 1 > interval;
}

}  // namespace

bool Client::canLogError(std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(shared_->mu);
  return CanLogErrorAt(shared_->lastErrorTime, errorLogInterval, now);
}

// Failures of every worker's client count towards one report per interval for the process.
void Client::reportError(const std::string& error) {
  ClientShared& s = *shared_;
  uint64_t occurrences;
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(s.mu);
    ++s.errorCount;
    now = clock_();
    if (!CanLogErrorAt(s.lastErrorTime, errorLogInterval, now) || s.logging) return;
    s.logging = true;
    occurrences = s.errorCount;
  }
  if (logger.Enabled(logging::kError)) {
    logger.LogWith(logging::kError, "[client] intercept error: " + error,
                   {{"occurences", occurrences}, {"pool_conns", s.limit->IdleCount()}});
  }
  std::lock_guard lock(s.mu);
  s.errorCount = 0;
  s.lastErrorTime = now;
  s.logging = false;
}

}  // namespace tarnwell::client
