#pragma once

// The command line: the boolean flags -debug, -check and -version, with the usual single/double
// dash forms.

#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

struct FlagResult {
  bool debug = false;
  bool check = false;    // check the configuration and exit
  bool version = false;  // print the version and exit
  // Set when the process must end: the text for standard error (usage included) and status 2.
  std::optional<std::string> exitMessage;
};

std::string UsageText(const std::string& program);
FlagResult ParseFlags(const std::vector<std::string>& args);  // args[0] is the program

}  // namespace tarnwell
