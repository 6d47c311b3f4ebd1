// When a failed attempt may go again on a new connection.

#include "web/client/retry_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::web {
namespace {

TEST(RetryRuleTest, EachFactDecides) {
  // A pooled connection found closed by the first write: the stale case the retry is for.
  const AttemptFacts stale{.reusedConnection = true, .connectionLost = true};
  struct Case {
    std::string name;
    AttemptFacts facts;
    bool retry;
  };
  auto with = [&](auto change) {
    AttemptFacts f = stale;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"stale pooled connection", stale, true},
      {"new connection", with([](AttemptFacts& f) { f.reusedConnection = false; }), false},
      {"not a lost connection", with([](AttemptFacts& f) { f.connectionLost = false; }), false},
      {"an answer had begun", with([](AttemptFacts& f) { f.sawResponseBytes = true; }), false},
      {"the body was read from", with([](AttemptFacts& f) { f.bodyRead = true; }), false},
      {"sent, not idempotent", with([](AttemptFacts& f) { f.wroteAny = true; }), false},
      {"sent, idempotent", with([](AttemptFacts& f) {
         f.wroteAny = true;
         f.idempotent = true;
       }),
       true},
      {"idempotent but the body was read from", with([](AttemptFacts& f) {
         f.idempotent = true;
         f.bodyRead = true;
       }),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(MayRetry(c.facts), c.retry) << c.name;
}

}  // namespace
}  // namespace tarnwell::web
