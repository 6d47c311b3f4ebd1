#pragma once

// The agent's command line.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::agent {

// What the agent's connections may take (agent/connections.h).
struct ConnectionLimits {
  std::size_t maxConnections = 1024;               // for the whole process
  std::chrono::milliseconds idleTimeout{300'000};  // no line for this long; 0: no limit
  std::chrono::milliseconds lineTimeout{10'000};   // a line begun, or answers not taken; 0: none
};

struct Options {
  std::string rules = "/etc/tarnwell/rules.yaml";
  std::string listen = "/var/run/tarnwell.sock";  // a Unix socket path, or host:port
  std::string accessLog;                          // empty: standard output
  unsigned socketMode = 0660;
  int threads = 0;  // 0: chosen from the number of processors
  ConnectionLimits limits;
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
