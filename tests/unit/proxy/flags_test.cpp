/*
 * Feeds ParseFlags complete argument vectors, program name first, and checks either the parsed
 * settings or the exact text of a refusal. One table covers flag spelling, where parsing stops and
 * the error texts; a second test goes through the boolean words taken or refused after "=".
 * ExitMessage turns a result into an optional text, so success and refusal are compared by the
 * same expectation. A request for help counts as a refusal whose text is the usage alone.
 */
#include "proxy/flags.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarnwell {
namespace {

// The -debug lines come first and read as they always did; the later flags follow them.
const std::string kUsage =
    "Usage of ./tp:\n"
    "  -debug\n    \tEnable debug mode\n"
    "  -check\n    \tCheck the configuration and exit: its problems on standard error and status "
    "1, or the configuration in effect on standard output and status 0\n"
    "  -version\n    \tPrint the version and the build date and exit\n";

// The text that ends the process, when there is one.
std::optional<std::string> ExitMessage(const FlagResult& r) {
  // Success is nullopt and not an empty text, so a refusal without a message would still be told
  // apart from it.
  if (r) return std::nullopt;
  return r.error().text;
}

TEST(FlagsTest, ParsesTheFlagsAndRefusesTheRest) {
  const std::string& usage = kUsage;
  struct Case {
    // The words after the program name; the loop puts "./tp" in front of them.
    std::vector<std::string> args;
    bool debug;
    // nullopt means the parse must succeed. A text must match in full, usage included, and the
    // booleans of that row are then not looked at.
    std::optional<std::string> exit;
    bool check = false, version = false;
  };
  // The first word that is not a flag ends the parse: with "-debug", "extra", "-bogus" debug is
  // true and -bogus raises no error. Both "-" and "--" end it in the same way.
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
      {{"-check"}, false, std::nullopt, true},
      {{"--check", "-debug"}, true, std::nullopt, true},
      {{"-check=1", "-check=false"}, false, std::nullopt, false},  // the last one counts
      {{"-version"}, false, std::nullopt, false, true},
      {{"--version"}, false, std::nullopt, false, true},
      {{"-version=t", "-check"}, false, std::nullopt, true, true},
      {{"-h"}, false, usage},
      {{"--help"}, false, usage},
      {{"-bogus"}, false, "flag provided but not defined: -bogus\n" + usage},
      {{"-v"}, false, "flag provided but not defined: -v\n" + usage},
      {{"---debug"}, false, "bad flag syntax: ---debug\n" + usage},
      {{"-=x"}, false, "bad flag syntax: -=x\n" + usage},
      {{"-debug=yes"}, false, "invalid boolean value \"yes\" for -debug: parse error\n" + usage},
      {{"-debug=on"}, false, "invalid boolean value \"on\" for -debug: parse error\n" + usage},
      {{"-check=no"}, false, "invalid boolean value \"no\" for -check: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"./tp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const FlagResult r = ParseFlags(args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(ExitMessage(r), c.exit) << joined;
    // A refused result holds no settings to read. Testing r as well covers a row that expected
    // success but was refused, which the line above has already reported.
    if (c.exit || !r) continue;
    EXPECT_EQ(r->debug, c.debug) << joined;
    EXPECT_EQ(r->check, c.check) << joined;
    EXPECT_EQ(r->version, c.version) << joined;
  }
}

// Every value the flags accept after "=", and nothing else: the forms the manual page lists.
TEST(FlagsTest, BooleanValueForms) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    const FlagResult r = ParseFlags({"./tp", std::string("-debug=") + yes});
    EXPECT_TRUE(r && r->debug) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The bare -debug turns the setting on first, so a false result proves that the second word
    // was applied and is not just the default.
    const FlagResult r = ParseFlags({"./tp", "-debug", std::string("-debug=") + no});
    // Checked apart from the value, because the next expectation would also hold for a refused
    // parse.
    EXPECT_FALSE(ExitMessage(r)) << no;
    EXPECT_FALSE(r && r->debug) << no;
  }
  // Case is not folded: tRUE is refused although TRUE, true and True are accepted.
  for (const char* other : {"yes", "no", "on", "off", "y", "", "tRUE", "2"})
    EXPECT_TRUE(ExitMessage(ParseFlags({"./tp", std::string("-debug=") + other}))) << other;
}

}  // namespace
}  // namespace tarnwell
