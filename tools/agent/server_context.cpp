/*
 * Counts problems and logs a throttled share of them. Both report methods call Count first and put
 * the running total in the entry, which thus also covers the problems that were not logged.
 */
#include "agent/server_context.h"

#include <chrono>

namespace tarnwell::agent {

namespace {

constexpr int64_t kReportIntervalNs = 1'000'000'000;
constexpr std::size_t kExcerptBytes = 120;

}  // namespace

bool ThrottledReport::Count() {
  total_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t next = nextLogNs_.load(std::memory_order_relaxed);
  // Threads that read the same `next` race to replace it and one wins, so one entry is logged; a
  // win at 5.0 s silences the counter until 6.0 s.
  return now >= next && nextLogNs_.compare_exchange_strong(next, now + kReportIntervalNs,
                                                           std::memory_order_relaxed);
}

void ServerContext::ReportMalformed(std::string_view reason, std::string_view line) {
  // Count comes first so that the total grows even with warnings off.
  if (!malformed.Count() || !log.Enabled(logging::kWarning)) return;
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::string excerpt(line.substr(0, kExcerptBytes));
  if (line.size() > kExcerptBytes) excerpt += "...";
  log.LogWith(logging::kWarning, "malformed request line, answered null",
              {{"reason", std::string(reason)},
               {"line", std::move(excerpt)},
               {"total", malformed.Total()}});
}

void ServerContext::ReportAccessLogError(const std::string& error) {
  if (!accessLogErrors.Count()) return;
  log.LogWith(logging::kError, error, {{"total", accessLogErrors.Total()}});
}

}  // namespace tarnwell::agent
