#include <gtest/gtest.h>

#include "proxy/flags.h"

namespace tarnwell {
namespace {

TEST(FlagsTest, ParsesTheDebugFlagAndRefusesTheRest) {
  const std::string usage = "Usage of ./tp:\n  -debug\n    \tEnable debug mode\n";
  struct Case {
    std::vector<std::string> args;
    bool debug;
    std::optional<std::string> exit;
  };
  const std::vector<Case> cases = {
      {{}, false, std::nullopt},
      {{"-debug"}, true, std::nullopt},
      {{"--debug"}, true, std::nullopt},
      {{"-debug=false"}, false, std::nullopt},
      {{"-debug=T"}, true, std::nullopt},
      {{"-debug", "false"}, true, std::nullopt},  // a separate word is not the flag's value
      {{"-debug", "extra", "-bogus"}, true, std::nullopt},
      {{"--", "-bogus"}, false, std::nullopt},
      {{"-", "-bogus"}, false, std::nullopt},
      {{"word", "-debug"}, false, std::nullopt},
      {{"-h"}, false, usage},
      {{"--help"}, false, usage},
      {{"-bogus"}, false, "flag provided but not defined: -bogus\n" + usage},
      {{"---debug"}, false, "bad flag syntax: ---debug\n" + usage},
      {{"-=x"}, false, "bad flag syntax: -=x\n" + usage},
      {{"-debug=yes"}, false, "invalid boolean value \"yes\" for -debug: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"./tp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const FlagResult r = ParseFlags(args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exitMessage, c.exit) << joined;
    if (!c.exit) EXPECT_EQ(r.debug, c.debug) << joined;
  }
}

}  // namespace
}  // namespace tarnwell
