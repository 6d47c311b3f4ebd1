#pragma once

// The text of log lines: textFormatter's coloured form (terminal) and plain form (anything else),
// and the sorted key=value file form. Stateless and safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace tarnwell::logging {

// The wall-clock time at which the process started (static initialisation).
std::chrono::system_clock::time_point baseTimestamp();
// Whole seconds since baseTimestamp, truncated toward zero.
int64_t miniTS();

class textFormatter final : public Formatter {
 public:
  void Format(const Entry& entry, std::string& out) const override;
  // True when the sink is an operating-system file whose descriptor is a terminal.
  static bool checkIfTerminal(const Sink& sink);
  static void printColored(std::string& out, const Entry& entry);
  // The coloured form with a given seconds counter.
  static void printColoredAt(std::string& out, const Entry& entry, int64_t seconds);
  static void print(std::string& out, const Entry& entry);
};

// The shared instance both loggers carry.
const textFormatter& formatter();

// The file form: time, level, msg, then the fields sorted by key; values bare or quoted.
class FileFormatter final : public Formatter {
 public:
  void Format(const Entry& entry, std::string& out) const override;
};
const FileFormatter& fileFormatter();

// Appends a file-form value: bare when every byte is an ASCII letter or digit or one of -._/@^+
// (the empty text too), else quoted.
void AppendFileValue(std::string& out, std::string_view text);

// Times in the local zone: RFC 3339 to the second ("2018-04-20T14:16:24+02:00", Z for UTC), the
// syslog stamp ("Apr 20 14:16:24", day padded with a space) and "2018/04/20 14:16:24".
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
std::string FormatStamp(std::chrono::system_clock::time_point t);
std::string FormatSlashDate(std::chrono::system_clock::time_point t);

}  // namespace tarnwell::logging
