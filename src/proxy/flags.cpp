#include "proxy/flags.h"

#include <array>
#include <optional>
#include <string_view>

#include "base/quote.h"
#include "proxy/config.h"

namespace tarnwell {
namespace {

struct Flag {
  std::string_view name;
  std::string_view usage;
  bool Flags::*value;
};

// In the order of the usage text: -debug first, as it always was.
constexpr std::array<Flag, 3> kFlags = {{
    {"debug", "Enable debug mode", &Flags::debug},
    {"check",
     "Check the configuration and exit: its problems on standard error and status 1, or the "
     "configuration in effect on standard output and status 0",
     &Flags::check},
    {"version", "Print the version and the build date and exit", &Flags::version},
}};

}  // namespace

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const Flag& flag : kFlags) {
    text += "  -" + std::string(flag.name) + "\n    \t" + std::string(flag.usage) + "\n";
  }
  return text;
}

FlagResult ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  const std::string program = args.empty() ? "tarnwell-proxy" : args[0];
  auto fail = [&](std::string message) -> FlagResult {
    return Fail(message.empty() ? UsageText(program) : message + "\n" + UsageText(program));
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
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return fail("");
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (f.name == name) flag = &f;
    if (flag == nullptr) return fail("flag provided but not defined: -" + name);
    if (!value) {
      flags.*flag->value = true;
      continue;
    }
    const auto parsed = config::ParseBoolText(*value);
    if (!parsed) {
      return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
    }
    flags.*flag->value = *parsed;
  }
  return flags;
}

}  // namespace tarnwell
