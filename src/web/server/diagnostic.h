#pragma once

// How the server layer reports its own faults; nothing in it logs any other way.
// - LogDiagnostic: the HTTP layer's diagnostic log, for what goes wrong beside a request (an accept
//   that failed, a body copy cut short): one line on standard error prefixed with the local date
//   and time, queued to the log writer behind the log entries.
// - LogServerError: a request or connection that ended on an exception (a handler or the work it
//   left behind threw): an error entry on the process's default logger, through whose outputs the
//   operator sees it.
// Neither blocks the caller on the output. Safe on any thread.

#include <string_view>

#include "log/logger.h"

namespace tarnwell::web {

// Writes one line prefixed with the local date and time ("2006/01/02 15:04:05 ").
void LogDiagnostic(std::string_view text);

// An error entry on the default logger, its message filled from `format` as Errorf fills it.
template <class... A>
void LogServerError(std::string_view format, const A&... args) {
  logging::Default().Errorf(format, args...);
}

}  // namespace tarnwell::web
