#pragma once

// The Prometheus text exposition format, version 0.0.4, of the proxy's totals and the process's
// figures: a HELP and a TYPE line for each family, then its samples. Pure; any thread.

#include <string>
#include <string_view>

#include "proxy/metrics.h"
#include "proxy/process_stats.h"

namespace tarnwell::proxy {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Appends every family to `out`.
void AppendExposition(std::string& out, const Totals& totals, const ProcessStats& process,
                      const ProcessFigures& figures = {});

}  // namespace tarnwell::proxy
