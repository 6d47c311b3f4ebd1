#pragma once

// The agent's command line.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwell::agent {

// What the agent's connections may take (agent/connections.h).
struct ConnectionLimits {
  std::size_t maxConnections = 1024;               // for the whole process
  std::chrono::milliseconds idleTimeout{300'000};  // no line for this long; 0: no limit
  std::chrono::milliseconds lineTimeout{10'000};   // a line begun, or answers not taken; 0: none
};

// A question put on the command line (--explain), as the proxy would put it for a request to that
// URL.
struct ExplainRequest {
  std::string requestUri;  // the URL without its "#fragment", which no client sends
  std::string host;        // --host, else an absolute URL's authority; else empty
  std::string scheme;      // an absolute URL's scheme in lower case, else "http"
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
  std::optional<ExplainRequest> explain;
};

// Parses the arguments after the program name; "--name value" and "--name=value" are both taken.
Result<Options> ParseOptions(const std::vector<std::string>& args);

// The --help text.
std::string Usage();

}  // namespace tarnwell::agent
