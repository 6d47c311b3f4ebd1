#include "proxy/client/pipeline.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <string>
#include <tuple>
#include <utility>

#include "base/error_text.h"
#include "base/write_first.h"
#include "protocol/agent_pipeline.h"
#include "protocol/line_read.h"
#include "proxy/client/client.h"
#include "proxy/client/conn_pool.h"
#include "proxy/client/idle_watch.h"

namespace tarnwell::client {
namespace {

namespace asio = boost::asio;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// An output buffer keeps its room up to this between writes; one that grew past it for a burst
// of long lines gives it back.
constexpr std::size_t kKeptOutput = 64 * 1024;

const std::string kTimedOut = std::string("could not read from agent: ") + kTimeoutText;

std::string ReadErrorText(const boost::system::error_code& ec) {
  return "could not read from agent: " +
         (ec == asio::error::eof ? std::string(kEOFText) : ErrorText(ec));
}

}  // namespace

// One question, in the frame of the coroutine that asks it. While it is in flight it is on its
// connection's list; whatever takes it off (its answer, or the failure of the connection) gives
// it its outcome and wakes the asker.
struct Pipeline::Question {
  explicit Question(const asio::any_io_executor& ex) : wake(ex) {}
  ~Question();

  void Complete(AgentResult result) {
    conn = nullptr;
    outcome = std::move(result);
    wake.cancel();
  }

  asio::steady_timer wake;  // expires at the call's deadline; cancelled by the outcome
  uint64_t id = 0;
  Conn* conn = nullptr;  // where it waits for its answer; null once it has an outcome
  std::optional<AgentResult> outcome;
  bool answerTooLong = false;
};

struct Pipeline::Conn {
  AgentConnPtr agent;
  std::deque<Question*> inFlight;  // oldest first, the order the answers come in
  std::string out;                 // questions not yet handed to the socket
  std::string sending;             // what an asynchronous write is taking
  std::string partial;             // an answer line that takes more than one read, so far
  bool flushPosted = false;
  bool writing = false;
  bool closed = false;
};

Pipeline::Question::~Question() {
  // Only when the loop is torn down with the question in flight.
  if (conn != nullptr) std::erase(conn->inFlight, this);
}

Pipeline::Pipeline(ConnPool& pool, std::shared_ptr<const ConnLimit> limit,
                   logging::FieldLogger logger, std::size_t maxInFlight)
    : pool_(pool),
      limit_(std::move(limit)),
      logger_(std::move(logger)),
      maxInFlight_(std::max<std::size_t>(1, maxInFlight)) {}

// Made and destroyed with its client, while the loop does not run: questions still in flight are
// let go (their frames go with the loop), and the connections are closed.
Pipeline::~Pipeline() {
  *alive_ = false;
  roomWaiters_.clear();
  for (const std::shared_ptr<Conn>& c : conns_) {
    c->closed = true;
    for (Question* q : c->inFlight) q->conn = nullptr;
    c->inFlight.clear();
    c->agent->unusable = true;
    pool_.Put(c->agent);
  }
}

asio::awaitable<AgentResult> Pipeline::Ask(
    const AgentRequest& request, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::shared_ptr<bool> alive = alive_;
  AgentResult result;
  std::optional<std::string> lastError;
  bool done = false;
  for (int64_t i = MaxAttempts(conns_.size() + pool_.IdleCount()) - 1; i >= 0; --i) {
    if (logger_.Enabled(logging::kDebug)) {
      logger_.LogWith(logging::kDebug, "trying to pass request to agent",
                      {{"remaining_tries", i},
                       {"pool_conns", static_cast<int64_t>(conns_.size() + pool_.IdleCount())}});
    }
    Conn* c = withRoom();
    while (c == nullptr && !done) {
      if (waitForRoom()) {
        if (!co_await awaitRoom(deadline)) {
          const bool limited = limit_->Max() > 0 && limit_->Open() >= limit_->Max();
          result.error = "could not get connection from pool: " +
                         (limited ? "all " + std::to_string(limit_->Max()) +
                                        " connections to the agent are in use: " + kTimeoutText
                                  : std::string(kTimeoutText));
          done = true;
        }
        c = withRoom();
        continue;
      }
      opening_ = true;
      AgentConnPtr got = pool_.TakeIdle();
      std::string takeError;
      if (!got) {
        Result<AgentConnPtr> taken = co_await pool_.Take(deadline);
        if (taken) {
          got = std::move(*taken);
        } else {
          takeError = std::move(taken.error().text);
        }
      }
      if (!*alive) co_return result;
      opening_ = false;
      if (!got) {
        result.error = "could not get connection from pool: " + takeError;
        done = true;
        wakeWaiters();  // each asks for itself
        break;
      }
      c = adopt(std::move(got)).get();
      wakeWaiters();
    }
    if (done) break;
    // A question whose time ran out on the way is not sent: its time-out would close a sound
    // connection.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      result.error =
          std::string("no connections available, last error: ") + lastError.value_or(kTimedOut);
      done = true;
      break;
    }
    Question q(executor);
    send(*c, q, request);
    q.wake.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
    co_await q.wake.async_wait(kAwait);
    if (!*alive) co_return result;
    // Out of time with the question in flight: the answers behind it on its connection would come
    // after an answer nobody waits for, so the connection goes, and the questions it carries are
    // asked again on another one if their time allows.
    if (!q.outcome) fail(*q.conn, kTimedOut);
    AgentResult r = std::move(*q.outcome);
    if (!r.error) {
      result = std::move(r);
      done = true;
      break;
    }
    lastError = std::move(r.error);
    if (q.answerTooLong) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
  }
  if (!done) result.error = "no connections available, last error: " + lastError.value_or("");
  co_return result;
}

Pipeline::Conn* Pipeline::withRoom() {
  for (const std::shared_ptr<Conn>& c : conns_)
    if (c->inFlight.size() < maxInFlight_) return c.get();
  return nullptr;
}

bool Pipeline::waitForRoom() const {
  if (opening_) return true;
  return !conns_.empty() && limit_->Max() > 0 && limit_->Open() >= limit_->Max();
}

asio::awaitable<bool> Pipeline::awaitRoom(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  asio::steady_timer wake(co_await asio::this_coro::executor);
  wake.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  roomWaiters_.push_back(&wake);
  const std::shared_ptr<bool> alive = alive_;
  co_await wake.async_wait(kAwait);
  if (!*alive) co_return false;
  // Still on the list: nothing woke it, its time ran out.
  if (std::erase(roomWaiters_, &wake) > 0) co_return false;
  if (!deadline || std::chrono::steady_clock::now() < *deadline) co_return true;
  // Woken for room it no longer has time to use: the next waiter has it.
  wakeWaiters(1);
  co_return false;
}

void Pipeline::wakeWaiters(std::size_t n) {
  for (; n > 0 && !roomWaiters_.empty(); --n) {
    roomWaiters_.front()->cancel();
    roomWaiters_.pop_front();
  }
}

std::shared_ptr<Pipeline::Conn> Pipeline::adopt(AgentConnPtr agent) {
  auto c = std::make_shared<Conn>();
  c->agent = std::move(agent);
  conns_.push_back(c);
  open_.store(static_cast<int64_t>(conns_.size()), std::memory_order_relaxed);
  asio::co_spawn(c->agent->socket.get_executor(), read(c, alive_), asio::detached);
  return c;
}

void Pipeline::send(Conn& c, Question& q, const AgentRequest& request) {
  q.id = nextId_++;
  q.conn = &c;
  c.inFlight.push_back(&q);
  protocol::AppendPipelinedRequestLine(c.out, q.id, request);
  if (c.flushPosted || c.writing) return;
  // The other questions of this turn of the loop join this one in the same write.
  c.flushPosted = true;
  auto held = *std::find_if(conns_.begin(), conns_.end(),
                            [&](const std::shared_ptr<Conn>& p) { return p.get() == &c; });
  asio::post(c.agent->socket.get_executor(), [this, alive = alive_, held = std::move(held)] {
    if (*alive) flush(held);
  });
}

void Pipeline::flush(const std::shared_ptr<Conn>& c) {
  c->flushPosted = false;
  if (c->closed || c->writing || c->out.empty()) return;
  boost::system::error_code ec;
  const std::size_t sent = WriteNow(c->agent->socket, asio::buffer(c->out), ec);
  if (ec) {
    fail(*c, ErrorText(ec));  // the write's own error, as a plain exchange gives it
    return;
  }
  if (sent == c->out.size()) {
    c->out.clear();
    if (c->out.capacity() > kKeptOutput) std::string().swap(c->out);
    return;
  }
  // The rest waits for room; questions asked meanwhile gather in `out` for the next write.
  c->sending.assign(c->out, sent);
  c->out.clear();
  c->writing = true;
  asio::async_write(c->agent->socket, asio::buffer(c->sending),
                    [this, alive = alive_, c](const boost::system::error_code& wec, std::size_t) {
                      if (!*alive) return;
                      c->writing = false;
                      c->sending.clear();
                      if (c->closed) return;
                      if (wec) {
                        fail(*c, ErrorText(wec));
                        return;
                      }
                      flush(c);
                    });
}

// The one reader of a connection. Its first read may be the watch the pool kept on the connection
// while it was idle (conn_pool.h), which it goes on with.
asio::awaitable<void> Pipeline::read(std::shared_ptr<Conn> c, std::shared_ptr<bool> alive) {
  AgentConn& a = *c->agent;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (a.watchReading) co_await AwaitWatch(a, asio::use_awaitable);
    if (a.watchEnded) {
      std::tie(ec, n) = TakeWatchOutcome(a);
    } else {
      std::tie(ec, n) = co_await a.socket.async_read_some(
          protocol::LineReadBuffer(a.readBuffer.data(), a.readBuffer.size()), kAwait);
    }
    if (!*alive || c->closed) co_return;
    if (n > 0) take(*c, n);
    if (c->closed) co_return;
    if (ec) {
      fail(*c, ReadErrorText(ec));
      co_return;
    }
  }
}

// The `n` bytes just read: every complete answer line in them, and the start of the next.
void Pipeline::take(Conn& c, std::size_t n) {
  std::string_view chunk(c.agent->readBuffer.data(), n);
  while (!chunk.empty() && !c.closed) {
    const std::size_t nl = chunk.find('\n');
    // The line feed must fit too: a line that has reached the limit without one is over it.
    const std::size_t length =
        c.partial.size() + (nl == std::string_view::npos ? chunk.size() + 1 : nl + 1);
    if (length > kMaxAnswerLine) {
      if (!c.inFlight.empty()) c.inFlight.front()->answerTooLong = true;
      fail(c, "could not read from agent: answer line too long");
      return;
    }
    if (nl == std::string_view::npos) {
      c.partial.append(chunk);
      return;
    }
    if (c.partial.empty()) {
      answer(c, chunk.substr(0, nl + 1));
    } else {
      c.partial.append(chunk.substr(0, nl + 1));
      answer(c, c.partial);
      c.partial.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
}

void Pipeline::answer(Conn& c, std::string_view line) {
  if (c.inFlight.empty()) {
    fail(c, "could not read from agent: an answer with no question in flight");
    return;
  }
  protocol::PipelinedAnswer a = protocol::DecodePipelinedAnswer(line);
  Question& oldest = *c.inFlight.front();
  if (a.result.error) {
    fail(c, *a.result.error);
    return;
  }
  if (a.id != oldest.id) {
    fail(c, "invalid reply from agent: the answer to " + std::to_string(a.id) +
                " came while the oldest question in flight is " + std::to_string(oldest.id));
    return;
  }
  c.inFlight.pop_front();
  wakeWaiters(1);
  if (logger_.Enabled(logging::kDebug)) {
    logger_.LogWith(logging::kDebug, "got response from the agent",
                    {{"should_redirect", a.result.response.has_value()}});
  }
  oldest.Complete(std::move(a.result));
}

// Closes a connection and fails every question in flight on it with `error`: logged once, for
// all of them.
void Pipeline::fail(Conn& c, const std::string& error) {
  if (c.closed) return;
  c.closed = true;
  if (logger_.Enabled(logging::kError)) {
    logger_.LogWith(logging::kError, "[client] " + error,
                    {{"in_flight", static_cast<int64_t>(c.inFlight.size())}});
  }
  // Held here: the list may hold the last reference.
  const auto it = std::find_if(conns_.begin(), conns_.end(),
                               [&](const std::shared_ptr<Conn>& p) { return p.get() == &c; });
  const std::shared_ptr<Conn> held = it != conns_.end() ? *it : nullptr;
  if (it != conns_.end()) conns_.erase(it);
  open_.store(static_cast<int64_t>(conns_.size()), std::memory_order_relaxed);
  // Closes the socket, which ends the reader and a write in progress, and frees its slot under
  // agent.max_connections for the questions asked again.
  c.agent->unusable = true;
  pool_.Put(c.agent);
  std::deque<Question*> waiting = std::move(c.inFlight);
  c.inFlight.clear();
  for (Question* q : waiting) q->Complete(AgentResult{std::nullopt, error});
  // One of them may open a connection now, or find its slot taken by a question asked anew.
  wakeWaiters();
}

}  // namespace tarnwell::client
