#pragma once

// The two loggers of the process and the field-logger handles through which every subsystem logs.
// A Logger owns its level and its hooks per level; entries whose level it drops cost one relaxed
// atomic load and nothing else (no formatting, no lock). An entry that passes is formatted on the
// calling thread; its file, syslog and standard-error output is done by the log writer's thread
// (log/log_writer.h), so a logging event loop never waits on blocking I/O. Thread-safe.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/level.h"
#include "log/message_format.h"

namespace tarnwell::logging {

// Where a logger writes its lines. Fd() is the operating-system descriptor behind the sink, or -1
// when it is not a file (the terminal test then says no). A sink with a descriptor may block: the
// log writer's thread writes to it. Any other sink (in memory) is written on the logging thread
// under the logger's mutex, so its lines are there as soon as the logging call returns.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual int Fd() const { return -1; }
  // Writes the whole line; gives the error text on failure.
  virtual std::optional<std::string> Write(std::string_view line) = 0;
};
// Descriptors 2 and 1; they live until the process ends.
Sink& StderrSink();
Sink& StdoutSink();

class Logger;

// One entry as formatters and hooks see it.
struct Entry {
  const Logger* logger = nullptr;
  std::chrono::system_clock::time_point time;
  Level level = kInfo;
  std::string_view message;
  const Fields* fields = nullptr;  // never null inside Logger
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends one line, newline included, to out.
  virtual void Format(const Entry& entry, std::string& out) const = 0;
};

// An entry as a hook made it for delivery: what the output needs of the entry besides the text.
struct Rendered {
  Level level = kInfo;
  std::chrono::system_clock::time_point time;
  std::string text;
};

// Why a hook could not deliver an entry: the error, which the logger reports as "Failed to fire
// hook: %v", and the line the output itself writes to standard error before that report (empty:
// none). The log writer puts both out with the entry, before the entry's own line.
struct HookFailure {
  std::string error;
  std::string notice;
};

// An output attached to a logger for the levels it declares. Its work comes in two halves: Render
// on the logging thread (formatting only: no I/O, no lock), Deliver on the log writer's thread (the
// blocking part). Deliver is called by one thread at a time per hook unless Fire is used as well.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // Appends the entry's bytes as this output sends them.
  virtual void Render(const Entry& entry, std::string& out) const = 0;
  // Sends what Render made; gives the error text when it could not be delivered.
  virtual std::optional<std::string> Deliver(const Rendered& rendered) = 0;
  // Sends the bytes of several entries, in order; failures[i] is set when items[i] could not be
  // delivered. The log writer hands over together what queued up while it was busy; by default
  // each goes through Deliver.
  virtual void DeliverAll(std::span<const Rendered* const> items,
                          std::span<std::optional<HookFailure>> failures);
  // Both halves on the calling thread.
  std::optional<std::string> Fire(const Entry& entry);
};

class Logger {
 public:
  // `out` must outlive the logger.
  Logger(Sink& out, Level level, const Formatter* formatter = nullptr);
  // Waits (bounded, see Flush) for the lines still queued for a sink with a descriptor.
  ~Logger();

  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level <= GetLevel(); }
  void SetFormatter(const Formatter* formatter) { formatter_ = formatter; }
  const Formatter* GetFormatter() const { return formatter_; }
  Sink& Out() const { return *out_; }
  // Start-up only: hooks are appended to the list of every level they declare.
  void AddHook(std::shared_ptr<Hook> hook);

  // Logs an entry that passed the level test: renders it for the hooks and formats the line, then
  // queues them for the log writer, which delivers them to the hooks in the order they were added
  // (the first that fails ends the list; "Failed to fire hook: ..." goes to standard error) and
  // then writes the line. A sink without a descriptor is written here. When the writer's queue is
  // full, the entry is dropped (and counted) rather than waited for.
  void Emit(Level level, std::string_view message, const Fields& fields) const;

 private:
  Sink* out_;
  bool deferOut_;  // out_ has a descriptor: the writer writes it
  std::atomic<Level> level_;
  const Formatter* formatter_;
  std::array<std::vector<std::shared_ptr<Hook>>, kLevelCount> hooks_;
  mutable std::mutex mu_;  // held only while a sink without a descriptor is written
};

// Waits until every entry queued so far has been delivered by the log writer, for at most `limit`;
// gives false when the limit ran out first. For exit paths (leaving main flushes too) and for a
// reader of a log file that must see what was just logged.
bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Queues one whole line for standard error behind the entries already queued, so that it neither
// blocks the caller nor overtakes them. Dropped (and counted) like an entry when the queue is full.
void QueueStderrLine(std::string line);

// A logger together with fields put on every entry. A handle never changes; WithField gives a new
// one. Cheap to copy (two shared pointers).
class FieldLogger {
 public:
  FieldLogger() = default;
  FieldLogger(std::shared_ptr<const Logger> logger, Fields fields = {});

  FieldLogger WithField(std::string key, FieldValue value) const;
  FieldLogger WithFields(Fields fields) const;

  bool Enabled(Level level) const { return logger_ && logger_->Enabled(level); }
  const Logger* GetLogger() const { return logger_.get(); }
  const Fields& GetFields() const { return *fields_; }

  template <class... A>
  void Log(Level level, const A&... args) const {
    if (!Enabled(level)) return;
    logger_->Emit(level, detail::Sprint(args...), *fields_);
  }
  template <class... A>
  void Logf(Level level, std::string_view format, const A&... args) const {
    if (!Enabled(level)) return;
    logger_->Emit(level, detail::Sprintf(format, args...), *fields_);
  }
  // One entry with extra fields; the extras win over the handle's own fields of the same key.
  void LogWith(Level level, std::string_view message, Fields extra) const;

  template <class... A>
  void Debug(const A&... a) const {
    Log(kDebug, a...);
  }
  template <class... A>
  void Info(const A&... a) const {
    Log(kInfo, a...);
  }
  template <class... A>
  void Warning(const A&... a) const {
    Log(kWarning, a...);
  }
  template <class... A>
  void Error(const A&... a) const {
    Log(kError, a...);
  }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    Logf(kDebug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    Logf(kInfo, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Logf(kError, f, a...);
  }

 private:
  std::shared_ptr<const Logger> logger_;
  std::shared_ptr<const Fields> fields_;
};

// The process-wide default logger (standard error, level warning until configured) and a handle on
// it without fields.
Logger& DefaultLogger();
std::shared_ptr<Logger> DefaultLoggerPtr();
const FieldLogger& Default();

}  // namespace tarnwell::logging
