#include "proxy/client/conn_pool.h"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_text.h"
#include "base/host_port.h"
#include "base/time_limit.h"
#include "protocol/line_read.h"

namespace tarnwell::client {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A dial cancelled by its deadline reads as a timeout.
std::string DialErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return kTimeoutText;
  return ErrorText(ec);
}

std::string LimitReachedText(int64_t max) {
  return "all " + std::to_string(max) + " connections to the agent are in use";
}

asio::awaitable<DialResult> DialUnix(const DialTarget& target, const std::string& prefix) {
  // The path and its terminating NUL must fit in sockaddr_un; Asio would throw for a longer one.
  if (target.address.size() >= sizeof(sockaddr_un::sun_path))
    co_return DialResult{nullptr, prefix + "connect: " + ErrnoText(ENAMETOOLONG)};
  auto conn = std::make_shared<AgentConn>(co_await asio::this_coro::executor);
  const auto deadline =
      target.connectTimeout.count() > 0
          ? std::optional(std::chrono::steady_clock::now() + target.connectTimeout)
          : std::nullopt;
  asio::local::stream_protocol::endpoint ep(target.address);
  boost::system::error_code ec;
  conn->socket.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
  if (ec) co_return DialResult{nullptr, prefix + "socket: " + DialErrorText(ec)};
  ScopedDeadline guard = conn->Bound(deadline);
  auto [cec] =
      co_await conn->socket.async_connect(asio::generic::stream_protocol::endpoint(ep), kAwait);
  guard.Disarm();
  if (cec) co_return DialResult{nullptr, prefix + "connect: " + DialErrorText(cec)};
  conn->socket.non_blocking(true, cec);
  co_return DialResult{conn, {}};
}

asio::awaitable<DialResult> DialTcp(const DialTarget& target, const std::string& prefix) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<AgentConn>(ex);
  const auto deadline =
      target.connectTimeout.count() > 0
          ? std::optional(std::chrono::steady_clock::now() + target.connectTimeout)
          : std::nullopt;
  std::string host, port;
  if (!SplitHostPortLoose(target.address, host, port))
    co_return DialResult{nullptr, prefix + "missing port in address"};
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
  if (rec) co_return DialResult{nullptr, prefix + "lookup " + host + ": " + rec.message()};
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    boost::system::error_code ec;
    if (conn->socket.is_open()) conn->socket.close(ec);
    const asio::ip::tcp::endpoint ep = entry.endpoint();
    conn->socket.open(asio::generic::stream_protocol(ep.protocol().family(), IPPROTO_TCP), ec);
    if (ec) {
      last = ec;
      continue;
    }
    ScopedDeadline guard = conn->Bound(deadline);
    auto [cec] =
        co_await conn->socket.async_connect(asio::generic::stream_protocol::endpoint(ep), kAwait);
    guard.Disarm();
    if (!cec) {
      conn->socket.non_blocking(true, cec);
      const int one = 1;
      ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      co_return DialResult{conn, {}};
    }
    last = cec;
    if (conn->timedOut) break;
  }
  co_return DialResult{nullptr, prefix + "connect: " + DialErrorText(last)};
}

}  // namespace

// ---- LimitMember, ConnLimit ----

bool LimitMember::TryAcquire() {
  ConnLimit& l = *limit;
  if (l.max_ <= 0) {
    l.open_.fetch_add(1, std::memory_order_relaxed);
  } else {
    int64_t now = l.open_.load();
    do {
      if (now >= l.max_) return false;
    } while (!l.open_.compare_exchange_weak(now, now + 1));
  }
  ++open;
  return true;
}

void LimitMember::Release() {
  --open;
  // A take that found the limit reached counts itself as waiting before it looks again: with both
  // sides sequentially consistent, either it sees this slot free or this sees it waiting.
  limit->open_.fetch_sub(1);
  if (limit->waiting_.load() > 0) limit->WakeOne();
}

void LimitMember::AddWaiting(int64_t delta) {
  waiting.fetch_add(delta);
  limit->waiting_.fetch_add(delta);
}

bool LimitMember::OthersWaiting() const {
  return limit->waiting_.load() > waiting.load(std::memory_order_relaxed);
}

bool LimitMember::OverFairShare() const {
  const int64_t members = std::max<int64_t>(1, limit->memberCount_.load(std::memory_order_relaxed));
  return open > std::max<int64_t>(1, limit->max_ / members);
}

std::shared_ptr<ConnLimit> ConnLimit::Make(int64_t max) {
  return std::shared_ptr<ConnLimit>(new ConnLimit(max));
}

std::shared_ptr<LimitMember> ConnLimit::Join(ConnPool* pool, asio::any_io_executor executor) {
  auto m = std::make_shared<LimitMember>();
  m->limit = shared_from_this();
  m->executor = std::move(executor);
  m->pool = pool;
  std::lock_guard lock(mu_);
  std::erase_if(members_, [](const auto& w) { return w.expired(); });
  members_.push_back(m);
  memberCount_.fetch_add(1);
  return m;
}

void ConnLimit::Leave() { memberCount_.fetch_sub(1); }

int64_t ConnLimit::IdleCount() const {
  int64_t n = 0;
  std::lock_guard lock(mu_);
  for (const auto& w : members_)
    if (auto m = w.lock()) n += m->idle.load(std::memory_order_relaxed);
  return n;
}

// Cross-worker wake-ups are posted to the waiting pool's own loop rather than found by polling:
// a waiting take costs nothing until a slot is actually freed, and a slot freed on any worker
// reaches a waiter at once. The posted handler holds the member, not the pool, and finds the pool
// gone when it has been destroyed (tests; in the proxy pools live as long as the process).
void ConnLimit::WakeOne() {
  std::shared_ptr<LimitMember> target;
  {
    std::lock_guard lock(mu_);
    const std::size_t n = members_.size();
    for (std::size_t k = 0; k < n && !target; ++k) {
      const std::size_t i = (next_ + k) % n;
      auto m = members_[i].lock();
      if (m && m->waiting.load() > 0) {
        target = std::move(m);
        next_ = i + 1;  // the next slot freed goes to the next waiting pool in turn
      }
    }
  }
  if (!target) return;
  asio::post(target->executor, [target] {
    if (target->pool) target->pool->serveWaiters();
  });
}

void ConnLimit::AskToShed(const LimitMember* asking) {
  std::shared_ptr<LimitMember> target;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : members_) {
      auto m = w.lock();
      if (m && m.get() != asking && m->idle.load() > 0) {
        target = std::move(m);
        break;
      }
    }
  }
  if (!target) return;
  asio::post(target->executor, [target] {
    if (target->pool) target->pool->shedIdle();
  });
}

// ---- dialling ----

DialTarget ChooseDialTarget(const std::string& address, std::chrono::milliseconds connectTimeout) {
  // Clamped so that the connect deadline, now plus this, cannot overflow.
  connectTimeout = ClampedMillis(connectTimeout.count());
  if (!address.empty() && address[0] == '/') return {"unix", address, connectTimeout};
  return {"tcp", address, connectTimeout};
}

asio::awaitable<DialResult> Dial(const DialTarget& target) {
  const std::string prefix = "dial " + target.network + " " + target.address + ": ";
  // A few Asio calls report failures by throwing (an endpoint that cannot hold the address, a
  // resolver that cannot start its thread): a dial fails with an error value all the same, so
  // that neither start-up nor a request ever sees an exception from it.
  try {
    if (target.network == "unix") co_return co_await DialUnix(target, prefix);
    co_return co_await DialTcp(target, prefix);
  } catch (const std::exception& e) {
    co_return DialResult{nullptr, prefix + e.what()};
  }
}

// ---- ConnPool ----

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

std::optional<std::string> CheckCapacity(int64_t initial, int64_t max) {
  if (initial < 0 || max < 1 || initial > max) return "invalid capacity settings";
  return std::nullopt;
}

asio::awaitable<ConnPool::CreateResult> ConnPool::Create(int64_t initial, int64_t max, DialFn dial,
                                                         std::shared_ptr<ConnLimit> limit) {
  initial = std::max<int64_t>(0, initial);
  max = std::max<int64_t>(0, max);
  std::unique_ptr<ConnPool> pool(new ConnPool(static_cast<std::size_t>(max), std::move(dial),
                                              std::move(limit),
                                              co_await asio::this_coro::executor));
  for (int64_t i = 0; i < initial; ++i) {
    if (!pool->member_->TryAcquire()) {
      co_return CreateResult{nullptr, "factory is not able to fill the pool: " +
                                          LimitReachedText(pool->member_->limit->Max())};
    }
    DialResult r = co_await pool->dialOnSlot();
    if (!r.conn) {
      // Destroying the pool closes every connection made so far.
      co_return CreateResult{nullptr, "factory is not able to fill the pool: " + r.error};
    }
    pool->putIdle(std::move(r.conn));
    pool->noteIdle();
  }
  co_return CreateResult{std::move(pool), {}};
}

// Dials on a slot already acquired; the slot goes with the new connection, or back on failure.
asio::awaitable<DialResult> ConnPool::dialOnSlot() {
  ConnSlot slot(member_);
  DialResult r = co_await dial_();
  if (r.conn) r.conn->slot = std::move(slot);
  co_return r;
}

AgentConnPtr ConnPool::TakeIdle() {
  // Requests that arrive while others wait queue behind them.
  if (!waiters_.empty() || idle_.empty()) return nullptr;
  AgentConnPtr conn = takeIdle();
  noteIdle(std::memory_order_relaxed);
  return conn;
}

asio::awaitable<DialResult> ConnPool::Take(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (AgentConnPtr conn = TakeIdle()) co_return DialResult{std::move(conn), {}};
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
      co_return DialResult{nullptr, LimitReachedText(member_->limit->Max()) + ": " + kTimeoutText};
    }
  }
  if (w.conn) co_return DialResult{std::move(w.conn), {}};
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

// ---- the watch of idle connections ----
//
// The watch is a read, not a wait for readability, and the next exchange on the connection goes on
// with it rather than cancelling it: Asio re-arms the descriptor with an epoll_ctl for every wait
// it starts, and tries every read it starts once at once. A read started when the connection goes
// idle costs at most that one try, which the exchange's own first read would have made, and after
// an answer read into a LineBuffer (protocol/line_read.h) that found nothing after its line, not
// even that: the same system call looked for what came after the answer, an end of stream
// included, and anything later raises a readiness event that ends the watch. So watching adds no
// system call to an exchange, and when the answer arrives it is already read into the
// connection's buffer.
//
// The watch alone leaves a window: the event loop hands readiness to the reads of a socket only
// when it comes to that socket in its queue, so bytes that arrived while the connection was idle
// may not have reached the watch when a request takes the connection, in the turn that collected
// their readiness or before the loop has looked for it at all. The exchange therefore looks at
// the socket itself just before it writes its request line (client.cpp: a recv with MSG_PEEK,
// the one system call per exchange that the watch does not save, since nothing Asio offers tells
// whether readiness waits in its queue) and refuses a connection on which anything waits; the
// call asks on another connection. What comes after the request line went out is read as its
// answer: the line protocol has nothing that tells a stray line from the answer.

void ConnPool::putIdle(AgentConnPtr conn) {
  conn->idle = true;
  watch(conn);
  idle_.push_back(std::move(conn));
}

AgentConnPtr ConnPool::takeIdle() {
  AgentConnPtr conn = std::move(idle_.front());
  idle_.pop_front();
  conn->idle = false;
  return conn;
}

// The handler holds the connection weakly, so a closed connection can go, and looks at its state:
// the outcome of a taken connection's watch goes to its exchange, never to the pool, and a pool
// that has gone is not touched.
void ConnPool::watch(const AgentConnPtr& conn) {
  if (conn->watchReading) return;
  conn->watchReading = true;
  conn->socket.async_read_some(
      protocol::LineReadBuffer(conn->readBuffer.data(), conn->readBuffer.size()),
      [this, alive = alive_, weak = std::weak_ptr<AgentConn>(conn)](
          const boost::system::error_code& ec, std::size_t n) {
        const AgentConnPtr c = weak.lock();
        if (!c) return;
        c->watchReading = false;
        c->watchEnded = true;
        c->watchError = ec;
        c->watchBytes = n;
        if (c->idle) {
          if (*alive && ec != asio::error::operation_aborted) unwatched(c.get());
          return;
        }
        if (c->watchWaiter) {
          auto waiter = std::move(c->watchWaiter);
          std::move(waiter)();
        }
      });
}

void ConnPool::unwatched(const AgentConn* conn) {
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
