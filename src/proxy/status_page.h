#pragma once

// The status page of the metrics listener (GET /status): one HTML page, with no outside resource
// and no script, that reloads itself every few seconds. Rates and latency quantiles are those of
// the time since the page's previous snapshot (from the start of the process at the first view),
// read off the same totals as /metrics. Every text on it is the proxy's own (names, numbers, the
// version), escaped all the same. Used on the metrics listener's thread only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/metrics.h"

namespace tarnwell::proxy {

// The figures of one moment.
struct StatusSnapshot {
  Totals totals;
  std::chrono::steady_clock::time_point at;
  std::chrono::seconds uptime{0};
  std::string_view version;
  std::string_view health;  // what /healthz says: "ok", "draining", "agent unreachable"
};

// The value below which the fraction `q` of a histogram's observations lies, in seconds,
// interpolated within its bucket as Prometheus' histogram_quantile does; nullopt without
// observations. Observations above the last bound give that bound.
std::optional<double> Quantile(const HistogramTotals& h, double q);

// The page for `now`, its rates and quantiles taken from what happened since `before` (null: since
// the start).
std::string RenderStatusPage(const StatusSnapshot& now, const StatusSnapshot* before);

// Keeps the snapshot the next page is measured against: the one of a page shown at least
// kWindow ago, so that several viewers reloading at once still see rates over a few seconds.
class StatusPage {
 public:
  static constexpr std::chrono::seconds kWindow{5};
  std::string Render(const StatusSnapshot& now);

 private:
  std::optional<StatusSnapshot> base_;
};

}  // namespace tarnwell::proxy
