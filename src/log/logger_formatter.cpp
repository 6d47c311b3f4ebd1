/*
 * Turns a log entry into one line of text, appended to the caller's string. textFormatter::Format
 * checks the logger's sink and takes the coloured form for a terminal, else the plain one;
 * FileFormatter::Format writes key-sorted pairs and quotes values where needed. Both pass field
 * values through AppendValueText and dereference entry.fields, which must point to a list even
 * when there are no fields. The time helpers share LocalTime, and the start time is the only state
 * behind the seconds counter.
 */
#include "log/logger_formatter.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/quote.h"

namespace tarnwell::logging {
namespace {

const std::chrono::system_clock::time_point kBaseTimestamp = std::chrono::system_clock::now();

// Uses localtime_r with a local result, because localtime's shared static buffer would be
// overwritten by other threads.
std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Space, '=' and the quote character are left out, so a bare value cannot be mistaken for the
// start of the next pair. Bytes from 0x80 up fail too, so UTF-8 text beyond ASCII gets quoted.
bool IsBareByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::chrono::system_clock::time_point baseTimestamp() { return kBaseTimestamp; }

int64_t miniTS() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                          kBaseTimestamp)
      .count();
}

void AppendFileValue(std::string& out, std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return IsBareByte(static_cast<unsigned char>(c)); })) {
    out.append(text);
  } else {
    AppendQuoted(out, text);
  }
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalTime(t);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written, so only the magnitude is split: -12600 gives '-', then 12600 /
    // 3600 = 3 and 210 % 60 = 30, hence "-03:30".
    off = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off / 60) % 60);
    out.append(buf);
  }
  return out;
}

std::string FormatStamp(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = LocalTime(t);
  char buf[32];
  // Month names come from the table, since strftime's would change with the locale.
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatSlashDate(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalTime(t);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

bool textFormatter::checkIfTerminal(const Sink& sink) {
  const int fd = sink.Fd();
  if (fd < 0) return false;
  struct termios t;
  // TCGETS succeeds only on a terminal; pipes and regular files make the ioctl fail.
  return ::ioctl(fd, TCGETS, &t) == 0;
}

void textFormatter::printColored(std::string& out, const Entry& entry) {
  printColoredAt(out, entry, miniTS());
}

void textFormatter::printColoredAt(std::string& out, const Entry& entry, int64_t seconds) {
  const LevelInfo& style = InfoOf(entry.level);
  char head[64];
  // The tag is printed with an explicit length because a view need not end in a zero byte. Seconds
  // are padded to four digits, so 7 shows as [0007], while 12345 is printed whole.
  const int n = std::snprintf(head, sizeof head, "\x1b[%dm%.*s\x1b[0m[%04lld] ", style.colour,
                              static_cast<int>(style.tag.size()), style.tag.data(),
                              static_cast<long long>(seconds));
  out.append(head, static_cast<std::size_t>(n));
  out.append(entry.message);
  const std::size_t runes = CountRunes(entry.message);
  // Lines up the fields after short messages: a count of 10 adds 34 spaces, and 44 or more adds
  // none.
  if (runes < 44) out.append(44 - runes, ' ');
  out.push_back(' ');
  for (const Field& f : *entry.fields) {
    std::snprintf(head, sizeof head, " \x1b[%dm", style.colour);
    out.append(head);
    out.append(f.key);
    out.append("\x1b[0m=");
    AppendValueText(out, f.value);
  }
}

void textFormatter::print(std::string& out, const Entry& entry) {
  out.append(InfoOf(entry.level).tag);
  out.push_back(' ');
  out.append(entry.message);
  out.push_back(' ');
  for (const Field& f : *entry.fields) {
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    AppendValueText(out, f.value);
  }
}

void textFormatter::Format(const Entry& entry, std::string& out) const {
  // An entry without a logger has no sink to test and takes the plain form.
  if (entry.logger != nullptr && checkIfTerminal(entry.logger->Out())) {
    printColored(out, entry);
  } else {
    print(out, entry);
  }
  out.push_back('\n');
}

const textFormatter& formatter() {
  static const textFormatter instance;
  return instance;
}

void FileFormatter::Format(const Entry& entry, std::string& out) const {
  // Sorts pointers, so the entry's own list keeps its order and no field is copied. The stable
  // sort leaves fields with equal keys in the order they were added.
  std::vector<const Field*> sorted;
  sorted.reserve(entry.fields->size());
  for (const Field& f : *entry.fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  out.append("time=");
  AppendFileValue(out, FormatRFC3339(entry.time));
  out.append(" level=");
  out.append(LevelName(entry.level));
  if (!entry.message.empty()) {
    out.append(" msg=");
    AppendFileValue(out, entry.message);
  }
  // Each value is rendered here first, because the choice between bare and quoted needs its whole
  // text.
  std::string text;
  for (const Field* f : sorted) {
    out.push_back(' ');
    out.append(f->key);
    out.push_back('=');
    text.clear();
    AppendValueText(text, f->value);
    AppendFileValue(out, text);
  }
  out.push_back('\n');
}

const FileFormatter& fileFormatter() {
  static const FileFormatter instance;
  return instance;
}

}  // namespace tarnwell::logging
