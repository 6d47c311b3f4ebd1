#pragma once

// Time limits read from the configuration. A limit in milliseconds is clamped so that any value
// a file can hold means what it says or "practically none": a huge count must not overflow the
// clock arithmetic of a deadline and expire at once.

#include <chrono>
#include <cstdint>

namespace tarnwell {

// Ten years: longer than any process runs, far from the overflow of a steady_clock time point.
inline constexpr int64_t kMaxTimeLimitMs = int64_t{10} * 366 * 24 * 3600 * 1000;

// A configured limit in ms as a duration: negative values become 0 (none), huge ones ten years.
inline std::chrono::milliseconds ClampedMillis(int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms > kMaxTimeLimitMs) ms = kMaxTimeLimitMs;
  return std::chrono::milliseconds(ms);
}

}  // namespace tarnwell
