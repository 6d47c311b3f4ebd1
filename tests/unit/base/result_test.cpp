// Result: a value or an error, the error kept whole with its own type.

#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarnwell {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail("odd: " + std::to_string(n));
  return n / 2;
}

TEST(ResultTest, CarriesTheValueOrTheError) {
  auto even = Half(8);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(*even, 4);

  auto odd = Half(7);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "odd: 7");
}

struct KindedError {
  enum Kind { kTimeout, kRefused } kind;
  std::string text;
};

TEST(ResultTest, KeepsALayersOwnErrorTypeAndMovesOnlyValues) {
  Result<std::unique_ptr<int>, KindedError> owned = std::make_unique<int>(3);
  ASSERT_TRUE(owned);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 3);

  Result<std::unique_ptr<int>, KindedError> failed =
      Fail(KindedError{KindedError::kRefused, "connection refused"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, KindedError::kRefused);
  EXPECT_EQ(failed.error().text, "connection refused");
}

TEST(ResultTest, StatusIsSuccessOrAnError) {
  Status<> fine;
  EXPECT_TRUE(fine.ok());
  Status<> bad = Fail("open /x: no such file or directory");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "open /x: no such file or directory");
}

// A string value is a value, never taken for an error text.
TEST(ResultTest, AStringValueIsAValue) {
  Result<std::string> text = std::string("fine");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "fine");
}

}  // namespace
}  // namespace tarnwell
