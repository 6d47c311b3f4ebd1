#pragma once

// The command line: one boolean flag, -debug, with the usual single/double-dash forms.

#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

struct FlagResult {
  bool debug = false;
  // Set when the process must end: the text for standard error (usage included) and status 2.
  std::optional<std::string> exitMessage;
};

std::string UsageText(const std::string& program);
FlagResult ParseFlags(const std::vector<std::string>& args);  // args[0] is the program

}  // namespace tarnwell
