#pragma once

// The command line: the boolean flags -debug, -check and -version, with the usual single/double
// dash forms.

#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwell {

struct Flags {
  bool debug = false;
  bool check = false;    // check the configuration and exit
  bool version = false;  // print the version and exit
};
// The flags, or, when the process must end with status 2, the text for standard error (usage
// included).
using FlagResult = Result<Flags>;

std::string UsageText(const std::string& program);
FlagResult ParseFlags(const std::vector<std::string>& args);  // args[0] is the program

}  // namespace tarnwell
