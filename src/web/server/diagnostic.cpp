/*
 * Builds the whole line, newline included, before queuing it, so the log writer gets the entry as
 * one finished string.
 */
#include "web/server/diagnostic.h"

#include <chrono>
#include <string>

#include "log/logger.h"
#include "log/logger_formatter.h"

namespace tarnwell::web {

void LogDiagnostic(std::string_view text) {
  std::string line = logging::FormatSlashDate(std::chrono::system_clock::now());
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  logging::QueueStderrLine(std::move(line));
}

}  // namespace tarnwell::web
