#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/error_text.h"
#include "base/quote.h"
#include "base/tokens.h"
#include "log/log_writer.h"
#include "log/logger_formatter.h"
#include "log/syslog_plugin.h"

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
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::string_view name_;
};

// Appends entries in the file form to one path, opening and closing the file for every entry so
// that an outside tool may move or remove it.
class FileHook final : public Hook {
 public:
  FileHook(std::string path, Level maxLevel) : path_(std::move(path)), maxLevel_(maxLevel) {}

  std::vector<Level> Levels() const override {
    std::vector<Level> levels;
    for (Level l = 0; l < kLevelCount && l <= maxLevel_; ++l) levels.push_back(l);
    return levels;
  }

  void Render(const Entry& entry, std::string& out) const override {
    fileFormatter().Format(entry, out);
  }

  // Called on its own (Fire), the output writes its failure line at once.
  std::optional<std::string> Deliver(const Rendered& rendered) override {
    std::optional<HookFailure> failed = deliverOne(rendered);
    if (!failed) return std::nullopt;
    WriteStderr(failed->notice);
    return std::move(failed->error);
  }

  // One open, one write and one close for all of them: what a storm of entries costs in system
  // calls no longer grows with each entry. When the file cannot be opened, each entry is tried
  // on its own, and each failure carries its own "failed to open logfile:" line, which the log
  // writer puts out with that entry.
  void DeliverAll(std::span<const Rendered* const> items,
                  std::span<std::optional<HookFailure>> failures) override {
    if (items.size() == 1) {
      failures[0] = deliverOne(*items[0]);
      return;
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      for (std::size_t i = 0; i < items.size(); ++i) failures[i] = deliverOne(*items[i]);
      return;
    }
    std::size_t size = 0;
    for (const Rendered* r : items) size += r->text.size();
    batch_.clear();
    batch_.reserve(size);
    for (const Rendered* r : items) batch_.append(r->text);
    // Whole entries in one append, as with a single one.
    [[maybe_unused]] const ssize_t n = ::write(fd, batch_.data(), batch_.size());
    ::close(fd);
    if (batch_.capacity() > kKeptBatch) std::string().swap(batch_);
  }

 private:
  static constexpr std::size_t kKeptBatch = 1 << 20;

  std::optional<HookFailure> deliverOne(const Rendered& rendered) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::string err = "open " + path_ + ": " + ErrnoText(errno);
      std::string notice = FormatSlashDate(std::chrono::system_clock::now()) +
                           " failed to open logfile: " + path_ + " " + err + "\n";
      return HookFailure{std::move(err), std::move(notice)};
    }
    // One write in append mode keeps lines of other writers of the file apart; a failure is not
    // reported.
    [[maybe_unused]] const ssize_t n = ::write(fd, rendered.text.data(), rendered.text.size());
    ::close(fd);
    return std::nullopt;
  }

  std::string path_;
  Level maxLevel_;
  std::string batch_;  // used by the log writer's thread alone
};

std::string& InvocationNameStorage() {
  static std::string name = "tarnwell-proxy";
  return name;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case kPanic:
      return "panic";
    case kFatal:
      return "fatal";
    case kError:
      return "error";
    case kWarning:
      return "warning";
    case kInfo:
      return "info";
    case kDebug:
      return "debug";
    default:
      return "unknown";
  }
}

void AppendValueText(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.append(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t>) {
          detail::AppendArg(out, static_cast<long long>(v));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          detail::AppendArg(out, static_cast<unsigned long long>(v));
        } else {
          detail::AppendArg(out, v);
        }
      },
      value);
}

std::string ValueText(const FieldValue& value) {
  std::string out;
  AppendValueText(out, value);
  return out;
}

namespace detail {

void AppendArg(std::string& out, long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendArg(std::string& out, unsigned long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendArg(std::string& out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void FillFormat(std::string& out, std::string_view format, const FormatArg* args, std::size_t n) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    std::size_t j = i + 1;
    if (format[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    if (format[j] == '+') ++j;
    if (j == format.size()) {
      out.append(format.substr(i));
      break;
    }
    const char verb = format[j];
    if (next >= n) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
    } else if (verb == 'q') {
      std::string text;
      args[next].append(text, args[next].value);
      AppendQuoted(out, text);
      ++next;
    } else {
      args[next].append(out, args[next].value);
      ++next;
    }
    i = j;
  }
}

}  // namespace detail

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
  if (deferOut_) Flush();
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  for (Level l : hook->Levels())
    if (l < kLevelCount) hooks_[l].push_back(hook);
}

void Logger::Emit(Level level, std::string_view message, const Fields& fields) const {
  const Entry entry{this, std::chrono::system_clock::now(), level, message, &fields};
  const Formatter& format = formatter_ ? *formatter_ : static_cast<const Formatter&>(formatter());
  const bool hooked = level < kLevelCount && !hooks_[level].empty();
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
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
}

FieldLogger::FieldLogger(std::shared_ptr<const Logger> logger, Fields fields)
    : logger_(std::move(logger)), fields_(std::make_shared<const Fields>(std::move(fields))) {}

namespace {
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
  static const FieldLogger handle(DefaultLoggerPtr());
  return handle;
}

std::optional<Level> ParseLevel(std::string_view name) {
  const std::string lower = LowerAscii(name);
  if (lower == "panic") return kPanic;
  if (lower == "fatal") return kFatal;
  if (lower == "error") return kError;
  if (lower == "warn" || lower == "warning") return kWarning;
  if (lower == "info") return kInfo;
  if (lower == "debug") return kDebug;
  return std::nullopt;
}

SyslogLevel parseLevelForSyslog(std::string_view text) {
  const std::string lower = LowerAscii(text);
  if (lower == "panic") return {0, std::nullopt};
  if (lower == "fatal") return {2, std::nullopt};
  if (lower == "error") return {3, std::nullopt};
  if (lower == "warn" || lower == "warning") return {4, std::nullopt};
  if (lower == "info") return {6, std::nullopt};
  if (lower == "debug") return {7, std::nullopt};
  return {0, "[logger] not a valid level: " + Quote(text)};
}

FileHookResult createFileHook(const FileOutput& file) {
  const auto level = ParseLevel(file.level);
  if (!level) return {nullptr, "not a valid level: " + Quote(file.level)};
  return {std::make_shared<FileHook>(file.path, *level), std::nullopt};
}

void addSyslog(Logger& logger, const SyslogOutput& syslog) {
  const SyslogLevel level = parseLevelForSyslog(syslog.level);
  static const Fields kNoFields;
  if (level.error) {
    if (logger.Enabled(kError)) logger.Emit(kError, *level.error, kNoFields);
    return;
  }
  const SyslogFacility facility = ParseSyslogFacility(syslog.facility);
  if (facility.error) {
    if (logger.Enabled(kError)) logger.Emit(kError, *facility.error, kNoFields);
    return;
  }
  std::string error;
  auto writer = SyslogWriter::Open(syslog.network, syslog.address,
                                   (facility.code << 3) | level.number, syslog.tag, &error);
  if (!writer) {
    if (logger.Enabled(kError))
      logger.Emit(kError, "[logger] unable to connect to local syslog daemon", kNoFields);
    return;
  }
  logger.AddHook(std::make_shared<SyslogHook>(std::move(writer)));
}

std::optional<std::string> configureLogger(Logger& logger, const Outputs& outputs) {
  if (outputs.debug) logger.SetLevel(kDebug);
  logger.SetFormatter(&formatter());
  if (outputs.file) {
    FileHookResult file = createFileHook(*outputs.file);
    if (file.error) return file.error;
    logger.AddHook(std::move(file.hook));
  }
  if (outputs.syslog) addSyslog(logger, *outputs.syslog);
  return std::nullopt;
}

AppLogger logger(const Outputs& outputs, std::string instance) {
  Logger& def = DefaultLogger();
  def.SetLevel(kWarning);
  if (auto err = configureLogger(def, outputs)) return {{}, std::move(err)};
  static const std::shared_ptr<Logger> app = std::make_shared<Logger>(StderrSink(), kInfo);
  if (auto err = configureLogger(*app, outputs)) return {{}, std::move(err)};
  Fields fields;
  fields.push_back(Field{"instance", std::move(instance)});
  return {FieldLogger(app, std::move(fields)), std::nullopt};
}

void SetInvocationName(std::string name) { InvocationNameStorage() = std::move(name); }
const std::string& InvocationName() { return InvocationNameStorage(); }

}  // namespace tarnwell::logging
