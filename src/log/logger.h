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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwell::logging {

using Level = uint32_t;
inline constexpr Level kPanic = 0;
inline constexpr Level kFatal = 1;
inline constexpr Level kError = 2;
inline constexpr Level kWarning = 3;
inline constexpr Level kInfo = 4;
inline constexpr Level kDebug = 5;
inline constexpr std::size_t kLevelCount = 6;

// "panic", ..., "debug"; "unknown" for any other number.
std::string_view LevelName(Level level);

// A field's value: text (errors are logged as their text), signed or unsigned integer, boolean,
// floating number.
using FieldValue = std::variant<std::string, int64_t, uint64_t, bool, double>;
struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

// The value's default text form.
std::string ValueText(const FieldValue& value);
void AppendValueText(std::string& out, const FieldValue& value);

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

namespace detail {
// Default text forms of the values a message is built from.
inline void AppendArg(std::string& out, std::string_view s) { out.append(s); }
inline void AppendArg(std::string& out, const char* s) { out.append(s); }
inline void AppendArg(std::string& out, const std::string& s) { out.append(s); }
inline void AppendArg(std::string& out, char c) { out.push_back(c); }
inline void AppendArg(std::string& out, bool b) { out.append(b ? "true" : "false"); }
void AppendArg(std::string& out, long long v);
void AppendArg(std::string& out, unsigned long long v);
void AppendArg(std::string& out, double v);
inline void AppendArg(std::string& out, const FieldValue& v) { AppendValueText(out, v); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) void AppendArg(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>)
    AppendArg(out, static_cast<long long>(v));
  else
    AppendArg(out, static_cast<unsigned long long>(v));
}

template <class T>
constexpr bool IsText =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char>;

// Fills a format: each %s, %v, %+v, %d and %q takes the next value; %% is a percent sign.
struct FormatArg {
  void (*append)(std::string&, const void*);
  const void* value;
  bool text;
};
void FillFormat(std::string& out, std::string_view format, const FormatArg* args, std::size_t n);

template <class T>
FormatArg MakeArg(const T& v) {
  return FormatArg{
      [](std::string& out, const void* p) { AppendArg(out, *static_cast<const T*>(p)); }, &v,
      IsText<T>};
}

// Sprint: values joined, a space between neighbours when neither is text.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool first = true, prevText = false;
  (
      [&] {
        constexpr bool text = IsText<A>;
        if (!first && !text && !prevText) out.push_back(' ');
        AppendArg(out, args);
        first = false;
        prevText = text;
      }(),
      ...);
  return out;
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    FillFormat(out, format, nullptr, 0);
  } else {
    const FormatArg list[] = {MakeArg(args)...};
    FillFormat(out, format, list, sizeof...(A));
  }
  return out;
}
}  // namespace detail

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

// Parses a level name ("panic" ... "debug", "warn"), case-insensitively.
std::optional<Level> ParseLevel(std::string_view name);

// Gives the syslog severity for a level name, or the "[logger] ..." error text.
struct SyslogLevel {
  int number = 0;
  std::optional<std::string> error;
};
SyslogLevel parseLevelForSyslog(std::string_view text);

// The outputs of a logger besides its standard error lines, as the settings give them.
struct FileOutput {
  std::string path;
  std::string level;  // the highest level written to the file
};
struct SyslogOutput {
  std::string network;  // "" (the local daemon), "udp", "tcp", "unix", ...
  std::string address;
  std::string level;
  std::string tag;                  // "" for the invocation name
  std::string facility = "daemon";  // a syslog.conf name
};
struct Outputs {
  bool debug = false;  // the -debug flag: level debug whatever is configured
  std::optional<FileOutput> file;
  std::optional<SyslogOutput> syslog;
};

// Sets the level, formatter and the file and syslog outputs of one logger; gives the error text
// when an output's level is not valid. A syslog daemon that cannot be reached is logged on the
// logger itself and is not an error.
std::optional<std::string> configureLogger(Logger& logger, const Outputs& outputs);
// Builds the file output, or gives the level error.
struct FileHookResult {
  std::shared_ptr<Hook> hook;
  std::optional<std::string> error;
};
FileHookResult createFileHook(const FileOutput& file);
// Adds the syslog output; its failures are logged on the logger itself.
void addSyslog(Logger& logger, const SyslogOutput& syslog);

// Configures the default logger and builds the application logger, whose handle carries the
// "instance" field; `error` is set (and the handle empty) when an output cannot be configured.
struct AppLogger {
  FieldLogger log;
  std::optional<std::string> error;
};
AppLogger logger(const Outputs& outputs, std::string instance);

// The invocation name used as the syslog tag when none is configured; main sets it from argv[0].
void SetInvocationName(std::string name);
const std::string& InvocationName();

}  // namespace tarnwell::logging
