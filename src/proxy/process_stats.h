#pragma once

// The process's own figures for the process_* metrics, read from /proc and getrlimit when a scrape
// asks, at a cost that does not grow with the descriptors open where the kernel allows (see
// process_stats.cpp). Linux only; safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwell::proxy {

struct ProcessStats {
  double cpuSeconds = 0;  // user and system time
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  double startTimeSeconds = 0;  // since the epoch
  int64_t openFds = -1;         // -1: unknown
  int64_t maxFds = -1;          // the soft limit; -1: unknown or unlimited
};

// Reads the figures now; what cannot be read keeps its zero or -1.
ProcessStats ReadProcessStats();

// The /proc/<pid>/stat figures, from its text: clock ticks per second, page size and the boot time
// (the "btime" of /proc/stat) turn ticks and pages into seconds and bytes. Nullopt when the text
// does not have the fields.
struct ProcStat {
  double cpuSeconds = 0;
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  double startTimeSeconds = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                      uint64_t bootTime);

// The entries of directory `path` but "." and "..", counted in one pass over it (no entry is
// looked at on its own); -1 when it cannot be read.
int64_t CountDirectoryEntries(const char* path);

// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<uint64_t> ParseBootTime(std::string_view procStat);

}  // namespace tarnwell::proxy
