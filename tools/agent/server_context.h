#pragma once

// What every connection of the agent shares: the rules in use, the access log, the diagnostic
// logger and the counters. Made by main before serving and alive until the process ends;
// thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/access_log.h"
#include "agent/rules.h"
#include "log/logger.h"

namespace tarnwell::agent {

// The rules in use, replaced as a whole on reload. A reader keeps its own snapshot with the
// generation it came from and takes the lock only when the generation has moved, so that
// steady-state lookups share no reference count between threads.
class RulesHolder {
 public:
  explicit RulesHolder(std::shared_ptr<const RuleSet> rules) : rules_(std::move(rules)) {}

  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  std::pair<std::shared_ptr<const RuleSet>, uint64_t> Load() const {
    std::lock_guard lock(mu_);
    return {rules_, generation_.load(std::memory_order_relaxed)};
  }

  void Store(std::shared_ptr<const RuleSet> rules) {
    std::shared_ptr<const RuleSet> old;
    std::lock_guard lock(mu_);
    old = std::exchange(rules_, std::move(rules));
    generation_.fetch_add(1, std::memory_order_release);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const RuleSet> rules_;
  std::atomic<uint64_t> generation_{1};
};

// Counts problems and logs them at most once a second each, so that a peer that keeps sending
// bad lines cannot flood the log.
class ThrottledReport {
 public:
  // Counts one; gives true when this one should be logged.
  bool Count();
  uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> total_{0};
  std::atomic<int64_t> nextLogNs_{0};
};

struct ServerContext {
  ServerContext(RulesHolder& r, AccessLog& a, logging::FieldLogger l)
      : rules(r), accessLog(a), log(std::move(l)) {}

  RulesHolder& rules;
  AccessLog& accessLog;
  logging::FieldLogger log;
  ThrottledReport malformed;
  ThrottledReport accessLogErrors;
  ThrottledReport evictions;   // connections closed to make room for a new one
  ThrottledReport slowLines;   // connections closed by the line timeout
  ThrottledReport longLines;   // connections closed for a line longer than a proxy sends
  ThrottledReport lineMemory;  // connections closed when long lines had taken their memory

  // Connections accepted and not yet ended, on every loop.
  std::atomic<std::size_t> connections{0};
  // Bytes that lines longer than a connection's first buffer hold, on every connection.
  std::atomic<std::size_t> longLineBytes{0};

  // A request line that could not be read: counted, and logged with a short excerpt.
  void ReportMalformed(std::string_view reason, std::string_view line);
  void ReportAccessLogError(const std::string& error);
};

}  // namespace tarnwell::agent
