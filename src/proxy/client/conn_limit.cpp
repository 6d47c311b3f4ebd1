#include "proxy/client/conn_limit.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "proxy/client/conn_pool.h"

namespace tarnwell::client {

namespace asio = boost::asio;

std::string LimitReachedText(int64_t max) {
  return "all " + std::to_string(max) + " connections to the agent are in use";
}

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

}  // namespace tarnwell::client
