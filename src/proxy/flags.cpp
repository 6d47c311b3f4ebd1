/*
 * Reads the arguments left to right into a FlagResult and stops at the first one that is not a
 * flag. A bad flag or a help request ends the scan at once with exitMessage set, which callers
 * must check before using debug.
 */
#include "proxy/flags.h"

#include "base/quote.h"
#include "proxy/config.h"

namespace tarnwell {

std::string UsageText(const std::string& program) {
  return "Usage of " + program + ":\n  -debug\n    \tEnable debug mode\n";
}

FlagResult ParseFlags(const std::vector<std::string>& args) {
  FlagResult result;
  const std::string program = args.empty() ? "tarnwell-proxy" : args[0];
  // An empty message means help was asked for and gives the usage text alone.
  auto fail = [&](std::string message) {
    result.exitMessage = message.empty() ? UsageText(program) : message + "\n" + UsageText(program);
    return result;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word or a lone "-" ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags and is consumed
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Splits at the first "=": "-debug=false" gives name "debug" and value "false".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return fail("");
    if (name != "debug") return fail("flag provided but not defined: -" + name);
    // A bare flag never takes the next argument: in "-debug false" the word ends the scan and
    // debug stays true.
    if (!value) {
      result.debug = true;
      continue;
    }
    const auto parsed = config::ParseBoolText(*value);
    if (!parsed) {
      return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
    }
    result.debug = *parsed;
  }
  return result;
}

}  // namespace tarnwell
