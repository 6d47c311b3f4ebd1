#include "proxy/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

namespace tarnwell::proxy {
namespace {

// The whole of a small /proc file (they report a size of 0, so it is read to its end).
std::string ReadProcFile(const char* path) {
  std::string out;
  if (std::FILE* f = std::fopen(path, "re")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

bool ParseUnsigned(std::string_view text, uint64_t& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

int64_t CountOpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                      uint64_t bootTime) {
  // The command name, field 2, is in parentheses and may hold spaces and parentheses itself: the
  // fields are counted from the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageSize <= 0) return std::nullopt;
  // Fields 14 (utime), 15 (stime), 22 (starttime), 23 (vsize), 24 (rss); the text after ')'
  // starts at field 3.
  uint64_t fields[25] = {};
  std::string_view rest = stat.substr(close + 1);
  int field = 3;
  while (field <= 24) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view word = rest.substr(0, end);
    if (field >= 14 && !ParseUnsigned(word, fields[field])) return std::nullopt;
    rest.remove_prefix(end);
    ++field;
  }
  const double ticks = static_cast<double>(ticksPerSecond);
  ProcStat out;
  out.cpuSeconds = static_cast<double>(fields[14] + fields[15]) / ticks;
  out.startTimeSeconds = static_cast<double>(bootTime) + static_cast<double>(fields[22]) / ticks;
  out.virtualBytes = fields[23];
  out.residentBytes = fields[24] * static_cast<uint64_t>(pageSize);
  return out;
}

std::optional<uint64_t> ParseBootTime(std::string_view procStat) {
  constexpr std::string_view kKey = "btime ";
  for (std::size_t at = 0; at < procStat.size();) {
    const auto nl = std::min(procStat.find('\n', at), procStat.size());
    const std::string_view line = procStat.substr(at, nl - at);
    uint64_t v = 0;
    if (line.starts_with(kKey) && ParseUnsigned(line.substr(kKey.size()), v)) return v;
    at = nl + 1;
  }
  return std::nullopt;
}

ProcessStats ReadProcessStats() {
  ProcessStats s;
  const auto boot = ParseBootTime(ReadProcFile("/proc/stat"));
  if (const auto st = ParseProcStat(ReadProcFile("/proc/self/stat"), ::sysconf(_SC_CLK_TCK),
                                    ::sysconf(_SC_PAGESIZE), boot.value_or(0))) {
    s.cpuSeconds = st->cpuSeconds;
    s.residentBytes = st->residentBytes;
    s.virtualBytes = st->virtualBytes;
    if (boot) s.startTimeSeconds = st->startTimeSeconds;
  }
  s.openFds = CountOpenFds();
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    s.maxFds = static_cast<int64_t>(rl.rlim_cur);
  return s;
}

}  // namespace tarnwell::proxy
