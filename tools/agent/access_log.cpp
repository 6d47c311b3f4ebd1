/*
 * Turns records into lines and writes them in batches. Each line is built in a per-thread string
 * before the mutex is taken, then joins the shared buffer in one append, so lines of different
 * threads do not mix. All writing goes through FlushLocked, whose callers hold the mutex. The
 * descriptor is also swapped under it, so no batch meets a closed one.
 */
#include "agent/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "log/logger_formatter.h"

namespace tarnwell::agent {

namespace {

// Past this size a batch is written at once rather than at the next periodic flush.
constexpr std::size_t kFlushSize = 64 * 1024;

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// The time as a line writes it (quoted: it holds colons), formatted once per second per thread.
std::string_view QuotedNow() {
  // The view returned points into this thread's string, which a later call may rewrite, so the
  // caller must copy it at once.
  thread_local int64_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Testing for a different second, not a later one, also reformats after the clock is set back.
  if (s != second) {
    second = s;
    text.clear();
    logging::AppendFileValue(text, logging::FormatRFC3339(now));
  }
  return text;
}

// The line after its time field.
void AppendRecordFields(std::string& out, const protocol::AgentRecord& record,
                        std::string_view rule) {
  out += " status=";
  // 24 characters hold any 64-bit integer with its sign, so the conversion cannot run out of room.
  char code[24];
  out.append(code, std::to_chars(code, code + sizeof code, record.statusCode).ptr);
  out += " host=";
  logging::AppendFileValue(out, record.host);
  out += " uri=";
  logging::AppendFileValue(out, record.requestUri);
  out += " scheme=";
  logging::AppendFileValue(out, record.scheme);
  out += " user_agent=";
  logging::AppendFileValue(out, record.userAgent);
  out += " referer=";
  logging::AppendFileValue(out, record.referer);
  out += " rule=";
  logging::AppendFileValue(out, rule);
  out += '\n';
}

}  // namespace

void AppendAccessLine(std::string& out, std::string_view time, const protocol::AgentRecord& record,
                      std::string_view rule) {
  out += "time=";
  logging::AppendFileValue(out, time);
  AppendRecordFields(out, record, rule);
}

AccessLog::Opened AccessLog::Open(const std::string& path) {
  // Standard output is stored with an empty path, for "-" too; that is how the destructor and
  // Reopen know to leave descriptor 1 alone.
  if (path.empty() || path == "-")
    return Opened{std::unique_ptr<AccessLog>(new AccessLog(1, "")), {}};
  const int fd = OpenForAppend(path);
  if (fd < 0)
    return Opened{nullptr, "cannot open access log " + path + ": " + std::strerror(errno)};
  return Opened{std::unique_ptr<AccessLog>(new AccessLog(fd, path)), {}};
}

AccessLog::~AccessLog() {
  Flush();
  if (!path_.empty()) ::close(fd_);
}

std::optional<std::string> AccessLog::Add(const protocol::AgentRecord& record,
                                          std::string_view rule) {
  thread_local std::string line;
  line.assign("time=");
  line.append(QuotedNow());
  AppendRecordFields(line, record, rule);
  std::lock_guard lock(mu_);
  buffer_ += line;
  // The size includes the line just added. The thread that reaches the limit writes while holding
  // the mutex, so others wait in Add meanwhile.
  if (buffer_.size() < kFlushSize) return std::nullopt;
  return FlushLocked();
}

std::optional<std::string> AccessLog::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

std::optional<std::string> AccessLog::FlushLocked() {
  std::string_view data = buffer_;
  std::optional<std::string> error;
  // A write may take only part of the data: if 65536 of 70000 bytes go out, the next pass sends
  // the remaining 4464.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot write access log: " + std::string(std::strerror(errno));
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Cleared after a failure too, so a full disk cannot make the buffer grow without end.
  buffer_.clear();
  // A large burst should not pin its memory for the rest of the process.
  if (buffer_.capacity() > 4 * kFlushSize) buffer_.shrink_to_fit();
  return error;
}

std::optional<std::string> AccessLog::Reopen() {
  std::lock_guard lock(mu_);
  std::optional<std::string> error = FlushLocked();
  if (path_.empty()) return error;
  // The new file is opened before the old one is closed, so a failure leaves fd_ usable.
  const int fd = OpenForAppend(path_);
  if (fd < 0) return "cannot reopen access log " + path_ + ": " + std::strerror(errno);
  ::close(fd_);
  fd_ = fd;
  return error;
}

}  // namespace tarnwell::agent
