// The level table: every name a configuration may give, and what each output makes of a level.

#include "log/level.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::logging {
namespace {

TEST(LevelTest, NamesAndSeverities) {
  struct Case {
    Level level;
    std::string name;
    std::string tag;
    int severity;  // of an entry sent to syslog
  };
  const std::vector<Case> cases = {
      {kPanic, "panic", "PANI", 2},         {kFatal, "fatal", "FATA", 2},
      {kError, "error", "ERRO", 3},         {kWarning, "warning", "WARN", 4},
      {kInfo, "info", "INFO", 6},           {kDebug, "debug", "DEBU", 7},
      {kLevelCount, "unknown", "UNKN", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name) << c.level;
    EXPECT_EQ(InfoOf(c.level).tag, c.tag) << c.level;
    EXPECT_EQ(InfoOf(c.level).severity, c.severity) << c.level;
    if (c.level == kLevelCount) continue;
    EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
    std::string upper = c.name;
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    EXPECT_EQ(ParseLevel(upper), c.level) << upper;
  }
  EXPECT_EQ(ParseLevel("Warn"), kWarning);
  for (const char* bad : {"", "unknown", "warn ", "trace", "err", "warnings"})
    EXPECT_EQ(ParseLevel(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tarnwell::logging
