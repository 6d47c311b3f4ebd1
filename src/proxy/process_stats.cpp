#include "proxy/process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

namespace tarnwell::proxy {
namespace {

// The whole of a small /proc file (they report a size of 0, so it is read to its end).
std::string ReadProcFile(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool ParseUnsigned(std::string_view text, uint64_t& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The kernel's own count when it gives one: since Linux 6.2 the size of /proc/<pid>/fd is the
// number of descriptors open, taken from the descriptor table's bitmap without making an entry
// for each (listing the directory costs about 0.4 us per descriptor, 2 ms at 5,000). Before,
// the size is 0, and one pass over the directory counts its entries.
int64_t CountOpenFds() {
  struct stat st {};
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return st.st_size;
  const int64_t n = CountDirectoryEntries("/proc/self/fd");
  return n < 0 ? -1 : n - 1;  // the directory's own descriptor
}

// The boot time does not change while the process runs, and /proc/stat is costly to read (the
// kernel adds up every CPU's and every interrupt's counts for it): it is read once.
std::optional<uint64_t> BootTime() {
  static const std::optional<uint64_t> boot = ParseBootTime(ReadProcFile("/proc/stat"));
  return boot;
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

int64_t CountDirectoryEntries(const char* path) {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // getdents64 itself: a library's directory walk may add a stat of each entry. The records are
  // only counted, so nothing of them but their length and name is read.
  alignas(dirent64) char buf[32768];
  int64_t n = 0;
  for (;;) {
    const ssize_t got = ::getdents64(dir, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) n = -1;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      unsigned short length = 0;
      std::memcpy(&length, buf + at + offsetof(dirent64, d_reclen), sizeof length);
      const char* name = buf + at + offsetof(dirent64, d_name);
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ++n;
      if (length == 0) break;
      at += length;
    }
  }
  ::close(dir);
  return n;
}

ProcessStats ReadProcessStats() {
  ProcessStats s;
  const auto boot = BootTime();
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
