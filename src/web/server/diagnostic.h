#pragma once

// The HTTP layer's diagnostic log: the server's own faults and failed body copies, one line each
// on standard error, queued to the log writer behind the log entries (the caller never blocks on
// the output). Safe on any thread.

#include <string_view>

namespace tarnwell::web {

// Writes one line prefixed with the local date and time ("2006/01/02 15:04:05 ").
void LogDiagnostic(std::string_view text);

}  // namespace tarnwell::web
