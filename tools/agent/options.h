#pragma once

// The agent's command line.

#include <optional>
#include <string>
#include <vector>

namespace tarnwell::agent {

struct Options {
  std::string rules = "/etc/tarnwell/rules.yaml";
  std::string listen = "/var/run/tarnwell.sock";  // a Unix socket path, or host:port
  std::string accessLog;                          // empty: standard output
  unsigned socketMode = 0660;
  int threads = 0;  // 0: chosen from the number of processors
  bool check = false;
  bool help = false;
};

struct OptionsResult {
  Options options;
  std::optional<std::string> error;
};

// Parses the arguments after the program name; "--name value" and "--name=value" are both taken.
OptionsResult ParseOptions(const std::vector<std::string>& args);

// The --help text.
std::string Usage();

}  // namespace tarnwell::agent
