// Configured totals shared out among the workers.

#include "base/share.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarnwell {
namespace {

TEST(ShareOfTest, EvenSplitWithTheRemainderToTheFirstWorkers) {
  struct Case {
    int64_t total;
    std::size_t workers;
    std::vector<int64_t> parts;
  };
  const std::vector<Case> cases = {
      {30, 1, {30}},
      {30, 8, {4, 4, 4, 4, 4, 4, 3, 3}},
      {3, 8, {1, 1, 1, 0, 0, 0, 0, 0}},
      {16, 4, {4, 4, 4, 4}},
      {1, 4, {1, 0, 0, 0}},
      {0, 3, {0, 0, 0}},
      {-5, 2, {0, 0}},
      {INT64_MAX, 2, {INT64_MAX / 2 + 1, INT64_MAX / 2}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> parts;
    for (std::size_t i = 0; i < c.workers; ++i) parts.push_back(ShareOf(c.total, c.workers, i));
    EXPECT_EQ(parts, c.parts) << c.total << " over " << c.workers;
  }
  EXPECT_EQ(ShareOf(int64_t{7}, 0, 0), 0) << "no workers";
  EXPECT_EQ(ShareOf(std::size_t{512}, 8, 7), 64u);
}

}  // namespace
}  // namespace tarnwell
