#pragma once

// The levels of log entries, panic (0) to debug (5), and the one table of what each level is
// called and how each output shows it: its names, the four-letter tag and colour of the terminal
// and plain forms, and its syslog severities. Constant; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::logging {

using Level = uint32_t;
inline constexpr Level kPanic = 0;
inline constexpr Level kFatal = 1;
inline constexpr Level kError = 2;
inline constexpr Level kWarning = 3;
inline constexpr Level kInfo = 4;
inline constexpr Level kDebug = 5;
inline constexpr std::size_t kLevelCount = 6;

struct LevelInfo {
  std::string_view name;   // "warning": the file form's level, a configured level
  std::string_view alias;  // another name a configuration may give ("warn"), or empty
  std::string_view tag;    // "WARN": the terminal and plain forms
  int colour;              // the ANSI colour of the terminal form
  // The severity an entry of this level is sent with; -1: not sent. Panic goes as critical, as
  // fatal does: an emergency is for a system that is unusable, not for one process.
  int severity;
  // The severity the level's name stands for as the configured level of the syslog output.
  int namedSeverity;
};

// The row of a level; the "unknown" row (tag "UNKN", not sent to syslog) for any other number.
const LevelInfo& InfoOf(Level level);

// "panic", ..., "debug"; "unknown" for any other number.
inline std::string_view LevelName(Level level) { return InfoOf(level).name; }

// Parses a level name ("panic" ... "debug", "warn"), case-insensitively.
std::optional<Level> ParseLevel(std::string_view name);

// Gives the syslog severity for a level name, or the "[logger] ..." error text.
struct SyslogLevel {
  int number = 0;
  std::optional<std::string> error;
};
SyslogLevel parseLevelForSyslog(std::string_view text);

}  // namespace tarnwell::logging
