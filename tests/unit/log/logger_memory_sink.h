#pragma once

// A sink for the logger tests: it keeps every line in memory. It is not a file (no descriptor), so
// the plain line form applies and a logger writes it on the logging thread: its text is complete
// as soon as the logging call returns. Not thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace tarnwell::logging {

class MemorySink final : public Sink {
 public:
  std::optional<std::string> Write(std::string_view line) override {
    text.append(line);
    return std::nullopt;
  }
  std::string text;
};

}  // namespace tarnwell::logging
