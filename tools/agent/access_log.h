#pragma once

// The access log: one logfmt line per LOG record, on standard output or appended to a file.
// Lines are gathered in a buffer and written in batches (when the buffer fills, and by the
// caller's periodic Flush), because a LOG exchange comes with every proxied request. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/request_line.h"

namespace tarnwell::agent {

// Appends "time=... status=... host=... uri=... scheme=... user_agent=... referer=... rule=...\n";
// values are bare when they hold only plain characters and quoted otherwise. `rule` names the rule
// that answered the request ("FILE:LINE"), empty when none did.
void AppendAccessLine(std::string& out, std::string_view time, const protocol::AgentRecord& record,
                      std::string_view rule);

class AccessLog {
 public:
  struct Opened {
    std::unique_ptr<AccessLog> log;
    std::string error;
  };
  // An empty path or "-" is standard output; a file is opened for appending and created 0640.
  static Opened Open(const std::string& path);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Adds the record's line; writes the buffer when it is full. Gives the error of that write.
  std::optional<std::string> Add(const protocol::AgentRecord& record, std::string_view rule);
  // Writes every buffered line; gives the error text when the write fails (the lines are lost).
  std::optional<std::string> Flush();
  // For rotation: flushes, then opens the path again. On failure the old file stays in use.
  std::optional<std::string> Reopen();

  const std::string& Path() const { return path_; }

 private:
  AccessLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::optional<std::string> FlushLocked();

  std::mutex mu_;
  int fd_;
  std::string path_;  // empty for standard output
  std::string buffer_;
};

}  // namespace tarnwell::agent
