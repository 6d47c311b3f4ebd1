#pragma once

// Configured totals split across the workers of the process.

#include <concepts>
#include <cstddef>

namespace tarnwell {

// Worker `index`'s part of `total` among `workers`: an even split, with one more for each of the
// first `total % workers` workers, so that the parts add up to the total. A total of 0 or less,
// or no workers, gives 0.
template <std::integral T>
constexpr T ShareOf(T total, std::size_t workers, std::size_t index) {
  if (total <= 0 || workers == 0) return 0;
  const auto n = static_cast<T>(workers);
  return static_cast<T>(total / n + (static_cast<T>(index) < total % n ? 1 : 0));
}

}  // namespace tarnwell
