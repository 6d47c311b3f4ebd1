#pragma once

// The pool of idle backend connections of one Transport, kept per pool key (the backend's
// address, or the forward proxy's). Owned by its Transport and used on that transport's event loop
// only: its sweep timer lives there too. Its mutex is never held across a suspension; no other
// thread takes it today. Internal to the backend client.

#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/client/backend_conn.h"
#include "web/client/transport.h"

namespace tarnwell::web {

// Bytes or an end of stream on an idle connection are a response that belongs to no request (or a
// backend that closed it). Taking a connection checks, with one peeking receive, that nothing
// unread waits on it: that check is what keeps a stray response from the next request. Besides,
// the idle connections are looked at every kSweepInterval, and those that heard anything are
// closed, so that they hold no descriptor or slot. (A readiness wait per idle connection would
// close them sooner, but on this reactor every wait started re-arms the descriptor with a system
// call, on every request.)
class IdlePool {
 public:
  explicit IdlePool(const TransportOptions& options)
      // 0 per address keeps none (a worker whose share of the process's pool is 0);
      // 0 in all means no limit.
      : maxIdle_(options.maxIdleConns),
        maxIdlePerKey_(options.maxIdleConnsPerHost),
        idleTimeout_(options.idleConnTimeout) {}
  ~IdlePool() {
    *alive_ = false;
    if (sweep_) sweep_->cancel();
  }
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  std::unique_ptr<BackendConn> Take(const std::string& key) {
    for (;;) {
      std::vector<std::unique_ptr<BackendConn>> stale;
      std::unique_ptr<BackendConn> conn;
      {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& q = it->second;
        const auto now = BackendConn::Clock::now();
        while (!q.empty() && Expired(*q.front(), now)) {
          stale.push_back(std::move(q.front()));
          q.pop_front();
          --total_;
        }
        if (!q.empty()) {
          conn = std::move(q.back());
          q.pop_back();
          --total_;
        }
      }
      stale.clear();  // closes them, outside the lock
      if (!conn) return nullptr;
      if (conn->buffer.size() == 0 && NothingUnread(*conn)) {
        LendBuffer(*conn);
        return conn;
      }
    }
  }

  // Gives a connection about to serve an exchange a spare read buffer, when one is kept: the
  // storage of one that went idle, so that the exchange allocates none.
  void LendBuffer(BackendConn& conn) {
    if (spares_.empty() || conn.buffer.capacity() > 0) return;
    conn.buffer = std::move(spares_.back());
    spares_.pop_back();
  }

  // Keeps a connection whose response ended cleanly; one with unread bytes is closed instead.
  void Put(std::unique_ptr<BackendConn> conn) {
    if (conn->buffer.size() != 0 || conn->timedOut || !conn->socket.is_open()) return;
    conn->DisarmIo();
    KeepBuffer(*conn);
    conn->idleSince = BackendConn::Clock::now();
    std::unique_ptr<BackendConn> evicted;
    std::lock_guard lock(mu_);
    auto& q = idle_[conn->key];
    if (q.size() >= maxIdlePerKey_) {
      evicted = std::move(conn);
      return;
    }
    if (maxIdle_ > 0 && total_ >= maxIdle_) {
      // Make room by closing the connection that has been idle longest.
      std::deque<std::unique_ptr<BackendConn>>* oldest = nullptr;
      for (auto& [k, other] : idle_)
        if (!other.empty() &&
            (oldest == nullptr || other.front()->idleSince < oldest->front()->idleSince))
          oldest = &other;
      if (oldest != nullptr) {
        evicted = std::move(oldest->front());
        oldest->pop_front();
        --total_;
      }
    }
    if (!sweep_) sweep_.emplace(conn->socket.get_executor());
    q.push_back(std::move(conn));
    ++total_;
    if (!sweeping_) ScheduleSweep();
  }

  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return total_;
  }

  std::size_t BufferBytes() const {
    std::size_t n = 0;
    for (const auto& b : spares_) n += b.capacity();
    std::lock_guard lock(mu_);
    for (const auto& [key, q] : idle_)
      for (const auto& c : q) n += c->buffer.capacity();
    return n;
  }

  void CloseAll() {
    std::unordered_map<std::string, std::deque<std::unique_ptr<BackendConn>>> gone;
    std::lock_guard lock(mu_);
    gone.swap(idle_);
    total_ = 0;
    if (sweep_) sweep_->cancel();
    sweeping_ = false;
  }

 private:
  bool Expired(const BackendConn& c, BackendConn::Clock::time_point now) const {
    return idleTimeout_.count() > 0 && now - c.idleSince >= idleTimeout_;
  }

  // An idle connection must have nothing to read: end of stream means the backend closed it,
  // and bytes are a response nobody asked for.
  static bool NothingUnread(BackendConn& conn) {
    char c;
    const ssize_t n = ::recv(conn.socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // An idle connection keeps no read buffer: its storage (up to kBackendReadSize; a larger one,
  // grown for a large head, is given back) becomes a spare for the next exchange, or is freed
  // when kSpareBuffers are kept already. Idle connections then cost a few hundred bytes each.
  void KeepBuffer(BackendConn& conn) {
    if (conn.buffer.capacity() > 0 && conn.buffer.capacity() <= kBackendReadSize &&
        spares_.size() < kSpareBuffers)
      spares_.push_back(std::move(conn.buffer));
    conn.buffer = boost::beast::flat_buffer(kBackendReadBufferMax);
  }

  // Called with the lock held.
  void ScheduleSweep() {
    sweeping_ = true;
    sweep_->expires_after(kSweepInterval);
    sweep_->async_wait([this, alive = alive_](const boost::system::error_code& ec) {
      if (!*alive || ec) return;
      Sweep();
    });
  }

  // Closes the idle connections that heard anything; runs again while any are idle.
  void Sweep() {
    std::vector<std::unique_ptr<BackendConn>> gone;
    std::lock_guard lock(mu_);
    for (auto& [key, q] : idle_) {
      for (auto i = q.begin(); i != q.end();) {
        if (NothingUnread(**i)) {
          ++i;
          continue;
        }
        gone.push_back(std::move(*i));
        i = q.erase(i);
        --total_;
      }
    }
    sweeping_ = false;
    if (total_ > 0) ScheduleSweep();
  }

  static constexpr std::chrono::milliseconds kSweepInterval{1000};
  // Read buffers kept for the next exchanges, whatever the number of idle connections: at most
  // 2 MiB per transport (worker).
  static constexpr std::size_t kSpareBuffers = 16;

  const std::size_t maxIdle_;
  const std::size_t maxIdlePerKey_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mu_;
  // Per key, oldest first; connections are taken from the back (most recently used).
  std::unordered_map<std::string, std::deque<std::unique_ptr<BackendConn>>> idle_;
  std::size_t total_ = 0;
  std::vector<boost::beast::flat_buffer> spares_;   // empty, with storage; the loop's only
  std::optional<boost::asio::steady_timer> sweep_;  // on the loop of the first connection kept
  bool sweeping_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnwell::web
