/*
 * Turns a log call into bytes and hands them to the outputs. A FieldLogger passes its merged
 * fields to Emit, which renders the entry for each hook of the level and formats the line, both on
 * the calling thread. Hook output and lines for a sink with a descriptor go through the log
 * writer's queue, while lines for other sinks are written at once under the logger's mutex.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cerrno>

#include "base/error_text.h"
#include "log/log_writer.h"
#include "log/logger_formatter.h"

namespace tarnwell::logging {
namespace {

// Writes a diagnostic straight to descriptor 2, bypassing every logger.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string_view name) : fd_(fd), name_(name) {}
  int Fd() const override { return fd_; }
  std::optional<std::string> Write(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return "write " + std::string(name_) + ": " + ErrnoText(errno);
      }
      // write may take only part of the line: when 60 of 100 bytes are taken, the loop goes on
      // with the last 40.
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
  // A view, so the name must outlive the sink; both callers pass literals.
  std::string_view name_;
};

}  // namespace

Sink& StderrSink() {
  // Never destroyed: the log writer may still write to it while the process exits.
  static FdSink* const sink = new FdSink(2, "/dev/stderr");
  return *sink;
}

Sink& StdoutSink() {
  static FdSink* const sink = new FdSink(1, "/dev/stdout");
  return *sink;
}

void Hook::DeliverAll(std::span<const Rendered* const> items,
                      std::span<std::optional<HookFailure>> failures) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Only failures are stored, so the caller must hand in empty slots.
    if (auto err = Deliver(*items[i])) failures[i] = HookFailure{std::move(*err), {}};
  }
}

std::optional<std::string> Hook::Fire(const Entry& entry) {
  Rendered rendered{entry.level, entry.time, {}};
  Render(entry, rendered.text);
  return Deliver(rendered);
}

Logger::Logger(Sink& out, Level level, const Formatter* formatter)
    : out_(&out), deferOut_(out.Fd() >= 0), level_(level), formatter_(formatter) {}

Logger::~Logger() {
  // Queued entries hold a bare pointer to the sink, which may go away after the logger.
  if (deferOut_) Flush();
}

// hooks_ is not locked here or in Emit, so hooks must be in place before other threads log.
void Logger::AddHook(std::shared_ptr<Hook> hook) {
  for (Level l : hook->Levels())
    if (l < kLevelCount) hooks_[l].push_back(hook);
}

void Logger::Emit(Level level, std::string_view message, const Fields& fields) const {
  const Entry entry{this, std::chrono::system_clock::now(), level, message, &fields};
  const Formatter& format = formatter_ ? *formatter_ : static_cast<const Formatter&>(formatter());
  const bool hooked = level < kLevelCount && !hooks_[level].empty();
  // The entry only borrows the message and fields, so rendering must finish before this call
  // returns; the queue gets finished text.
  if (hooked || deferOut_) {
    QueuedEntry queued;
    if (hooked) {
      queued.hooks.reserve(hooks_[level].size());
      for (const auto& hook : hooks_[level]) {
        QueuedEntry::ForHook& h = queued.hooks.emplace_back();
        h.hook = hook;
        h.rendered.level = level;
        h.rendered.time = entry.time;
        hook->Render(entry, h.rendered.text);
      }
    }
    if (deferOut_) {
      queued.sink = out_;
      format.Format(entry, queued.line);
      LogWriter::Instance().Push(std::move(queued));
      return;
    }
    // No sink is set, so the writer serves only the hooks; the line written below may come out
    // before they run.
    LogWriter::Instance().Push(std::move(queued));
  }
  // Each thread keeps its line buffer, so steady-state logging does not allocate for the line.
  thread_local std::string buffer;
  buffer.clear();
  format.Format(entry, buffer);
  {
    std::lock_guard lock(mu_);
    if (auto err = out_->Write(buffer)) WriteStderr("Failed to write to log, " + *err + "\n");
  }
  // Frees the buffer after an outsized line, which would otherwise stay allocated as long as the
  // thread.
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
}

FieldLogger::FieldLogger(std::shared_ptr<const Logger> logger, Fields fields)
    : logger_(std::move(logger)), fields_(std::make_shared<const Fields>(std::move(fields))) {}

namespace {
// Replaces in place, else appends: {a=1, b=2} with {b=3, c=4} gives {a=1, b=3, c=4}. A key
// repeated in extra ends up with its last value.
void MergeFields(Fields& into, Fields extra) {
  for (Field& f : extra) {
    bool replaced = false;
    for (Field& g : into) {
      if (g.key == f.key) {
        g.value = std::move(f.value);
        replaced = true;
        break;
      }
    }
    if (!replaced) into.push_back(std::move(f));
  }
}
}  // namespace

FieldLogger FieldLogger::WithField(std::string key, FieldValue value) const {
  Fields extra;
  extra.push_back(Field{std::move(key), std::move(value)});
  return WithFields(std::move(extra));
}

FieldLogger FieldLogger::WithFields(Fields fields) const {
  Fields merged = fields_ ? *fields_ : Fields{};
  MergeFields(merged, std::move(fields));
  return FieldLogger(logger_, std::move(merged));
}

void FieldLogger::LogWith(Level level, std::string_view message, Fields extra) const {
  // Also returns for a default-made handle, whose fields_ is null and must not be dereferenced
  // below.
  if (!Enabled(level)) return;
  Fields merged = *fields_;
  MergeFields(merged, std::move(extra));
  logger_->Emit(level, message, merged);
}

std::shared_ptr<Logger> DefaultLoggerPtr() {
  static const std::shared_ptr<Logger> instance =
      std::make_shared<Logger>(StderrSink(), kWarning, &formatter());
  return instance;
}

Logger& DefaultLogger() { return *DefaultLoggerPtr(); }

const FieldLogger& Default() {
  // Shares the default logger, so a later SetLevel or AddHook on it takes effect through this
  // handle too.
  static const FieldLogger handle(DefaultLoggerPtr());
  return handle;
}

}  // namespace tarnwell::logging
