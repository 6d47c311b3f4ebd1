#pragma once

// Counting primitives for the metrics. Each counter, gauge and histogram has one writer: the
// worker thread that owns it (see proxy/metrics.h), so an update is a relaxed load and a relaxed
// store, with no locked instruction and no lock. Any thread may read them with relaxed loads; a
// scrape sums the workers' values. A reader may see one update of a histogram before another (a
// bucket before the sum): each value on its own only grows.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwell::metrics {

// A value with one writer: Add is a relaxed load and store.
template <class T>
class SingleWriterValue {
 public:
  void Add(T n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  void Set(T v) { v_.store(v, std::memory_order_relaxed); }
  T Load() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> v_{0};
};

// A count that only grows.
class Counter : public SingleWriterValue<uint64_t> {
 public:
  void Add(uint64_t n = 1) { SingleWriterValue::Add(n); }
};

// A level that goes up and down (things open now). One writer's level never goes below zero as
// long as it takes back only what it added.
using Gauge = SingleWriterValue<int64_t>;

// Holds one unit of a gauge for its scope; a null gauge is not counted.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge* g) : g_(g) {
    if (g_ != nullptr) g_->Add(1);
  }
  ~GaugeHold() {
    if (g_ != nullptr) g_->Add(-1);
  }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge* g_;
};

// The upper bounds, in seconds, of the duration histograms' buckets: from half a millisecond (a
// local agent's answer) to ten seconds (a slow backend); longer ones count in the last bucket only.
inline constexpr std::array<double, 14> kDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Durations in fixed buckets: a count per bucket (not cumulative: one store per observation) and
// the sum in nanoseconds. The total count is the buckets' sum, so a reader's count always agrees
// with its buckets.
class Histogram {
 public:
  static constexpr std::size_t kBuckets = kDurationBounds.size() + 1;  // the last: above them all

  void Observe(std::chrono::nanoseconds d) {
    const int64_t ns = d.count() < 0 ? 0 : d.count();
    std::size_t i = 0;
    while (i < kBoundNanos.size() && ns > kBoundNanos[i]) ++i;
    buckets_[i].Add();
    sumNanos_.Add(static_cast<uint64_t>(ns));
  }

  // Observations in bucket i alone: above bound i-1, at most bound i (i == kBuckets-1: above all).
  uint64_t Bucket(std::size_t i) const { return buckets_[i].Load(); }
  uint64_t SumNanos() const { return sumNanos_.Load(); }

 private:
  static constexpr std::array<int64_t, kDurationBounds.size()> kBoundNanos = [] {
    std::array<int64_t, kDurationBounds.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<int64_t>(kDurationBounds[i] * 1e9 + 0.5);
    return out;
  }();
  std::array<Counter, kBuckets> buckets_;
  Counter sumNanos_;
};

}  // namespace tarnwell::metrics
