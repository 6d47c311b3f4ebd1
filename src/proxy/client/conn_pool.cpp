#include "proxy/client/conn_pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_text.h"

namespace tarnwell::client {

namespace asio = boost::asio;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

ConnPool::ConnPool(std::size_t max, DialFn dial, std::shared_ptr<ConnLimit> limit,
                   asio::any_io_executor executor)
    : max_(max), dial_(std::move(dial)), member_(limit->Join(this, std::move(executor))) {}

ConnPool::~ConnPool() {
  *alive_ = false;
  member_->pool = nullptr;
  member_->limit->Leave();
  idle_.clear();
  noteIdle();
}

Status<> CheckCapacity(int64_t initial, int64_t max) {
  if (initial < 0 || max < 1 || initial > max) return Fail("invalid capacity settings");
  return {};
}

asio::awaitable<Result<std::unique_ptr<ConnPool>>> ConnPool::Create(
    int64_t initial, int64_t max, DialFn dial, std::shared_ptr<ConnLimit> limit) {
  initial = std::max<int64_t>(0, initial);
  max = std::max<int64_t>(0, max);
  std::unique_ptr<ConnPool> pool(new ConnPool(static_cast<std::size_t>(max), std::move(dial),
                                              std::move(limit),
                                              co_await asio::this_coro::executor));
  const std::string refused = "factory is not able to fill the pool: ";
  for (int64_t i = 0; i < initial; ++i) {
    if (!pool->member_->TryAcquire())
      co_return Fail(refused + LimitReachedText(pool->member_->limit->Max()));
    Result<AgentConnPtr> conn = co_await pool->dialOnSlot();
    // Destroying the pool closes every connection made so far.
    if (!conn) co_return Fail(refused + conn.error().text);
    pool->putIdle(std::move(*conn));
    pool->noteIdle();
  }
  co_return std::move(pool);
}

// Dials on a slot already acquired; the slot goes with the new connection, or back on failure.
asio::awaitable<Result<AgentConnPtr>> ConnPool::dialOnSlot() {
  ConnSlot slot(member_);
  Result<AgentConnPtr> conn = co_await dial_();
  if (conn) (*conn)->slot = std::move(slot);
  co_return conn;
}

AgentConnPtr ConnPool::TakeIdle() {
  // Requests that arrive while others wait queue behind them.
  if (!waiters_.empty() || idle_.empty()) return nullptr;
  AgentConnPtr conn = takeIdle();
  noteIdle(std::memory_order_relaxed);
  return conn;
}

asio::awaitable<Result<AgentConnPtr>> ConnPool::Take(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (AgentConnPtr conn = TakeIdle()) co_return std::move(conn);
  if (waiters_.empty() && member_->TryAcquire()) co_return co_await dialOnSlot();

  Waiter w(co_await asio::this_coro::executor);
  waiters_.push_back(&w);
  const auto pos = std::prev(waiters_.end());
  member_->AddWaiting(1);
  // A slot freed since the look above woke nobody: look again now that this take is counted.
  serveWaiters();
  if (!w.granted) member_->limit->AskToShed(member_.get());
  w.timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  while (!w.granted) {
    co_await w.timer.async_wait(kAwait);
    if (w.granted) break;
    if (std::chrono::steady_clock::now() >= w.timer.expiry()) {
      waiters_.erase(pos);
      member_->AddWaiting(-1);
      co_return Fail(LimitReachedText(member_->limit->Max()) + ": " + kTimeoutText);
    }
  }
  if (w.conn) co_return std::move(w.conn);
  co_return co_await dialOnSlot();
}

// Gives the oldest waiting take a connection, or a slot when `conn` is null. The waiter has left
// the queue and is no longer counted as waiting when its coroutine resumes.
void ConnPool::grant(AgentConnPtr conn) {
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  member_->AddWaiting(-1);
  w->conn = std::move(conn);
  w->granted = true;
  w->timer.cancel();
}

void ConnPool::serveWaiters() {
  while (!waiters_.empty()) {
    if (!idle_.empty()) {
      AgentConnPtr conn = takeIdle();
      noteIdle();
      grant(std::move(conn));
    } else if (member_->TryAcquire()) {
      grant(nullptr);
    } else {
      return;
    }
  }
  // A wake-up meant for takes that have gone meanwhile (their time ran out) passes on to another
  // pool that waits, so that a free slot never sits unused while somebody waits for it.
  const ConnLimit& limit = *member_->limit;
  if (member_->OthersWaiting() && limit.Open() < limit.Max()) member_->limit->WakeOne();
}

void ConnPool::shedIdle() {
  if (idle_.empty() || !member_->OthersWaiting()) return;
  AgentConnPtr conn = takeIdle();
  noteIdle();
  close(std::move(conn));
}

void ConnPool::Put(AgentConnPtr conn) {
  if (!conn) return;
  // A watch outcome that no exchange took is input that answers nothing.
  if (conn->unusable || conn->watchEnded) {
    close(std::move(conn));
    return;
  }
  if (!waiters_.empty()) {
    // While takes of other workers wait too, a pool hands connections to its own waiters only
    // within its share of the limit; past it the slot goes back for the others.
    if (!member_->OthersWaiting() || !member_->OverFairShare()) {
      grant(std::move(conn));
    } else {
      close(std::move(conn));
    }
    return;
  }
  if (idle_.size() >= max_) {
    close(std::move(conn));
    return;
  }
  putIdle(std::move(conn));
  // The idle count is published before the waiting count is read, and a waiting take publishes
  // itself before it reads the idle counts (AskToShed): one of the two sees the other, so a
  // connection never stays idle here while another worker waits for a slot.
  noteIdle();
  if (member_->OthersWaiting()) shedIdle();
}

void ConnPool::close(AgentConnPtr conn) {
  boost::system::error_code ignored;
  conn->deadline.Disarm();
  conn->socket.close(ignored);
  conn->slot.Reset();
}

void ConnPool::putIdle(AgentConnPtr conn) {
  conn->idle = true;
  StartWatch(conn, this, alive_);
  idle_.push_back(std::move(conn));
}

AgentConnPtr ConnPool::takeIdle() {
  AgentConnPtr conn = std::move(idle_.front());
  idle_.pop_front();
  conn->idle = false;
  return conn;
}

void ConnPool::Unwatched(const AgentConn* conn) {
  const auto it = std::find_if(idle_.begin(), idle_.end(),
                               [&](const AgentConnPtr& p) { return p.get() == conn; });
  if (it == idle_.end()) return;
  AgentConnPtr gone = std::move(*it);
  idle_.erase(it);
  noteIdle();
  gone->idle = false;
  // Its slot goes back to the connection limit, and to a take that waits for one.
  close(std::move(gone));
}

}  // namespace tarnwell::client
