/*
 * Turns log entries into lines of text, in a terminal form and in a key=value form for files.
 * textFormatter picks coloured or plain output by probing the entry's sink, while FileFormatter
 * sorts the fields and quotes values that hold more than a small set of bytes. Quoting and column
 * padding both rest on one strict UTF-8 decoder, so malformed bytes are escaped or counted one at
 * a time. Output is appended to the caller's string, which is not cleared first. The shared state
 * is a start time fixed at static initialisation and two stateless formatter instances.
 */
#include "proxy/logger_formatter.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tarnwell::logging {
namespace {

// Set during static initialisation, so elapsed seconds count from program start rather than from
// the first log entry. It is wall-clock time, so setting the clock back can make the difference
// negative.
const std::chrono::system_clock::time_point kBaseTimestamp = std::chrono::system_clock::now();

struct LevelStyle {
  std::string_view tag;
  int colour;
};

// A level outside the listed ones still gets a four-letter tag, so the columns keep their width.
LevelStyle StyleOf(Level level) {
  switch (level) {
    case kPanic: return {"PANI", 31};
    case kFatal: return {"FATA", 31};
    case kError: return {"ERRO", 31};
    case kWarning: return {"WARN", 33};
    case kInfo: return {"INFO", 34};
    case kDebug: return {"DEBU", 37};
    default: return {"UNKN", 34};
  }
}

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length, or length 0 when the
// byte at i does not start a valid sequence.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp, min;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 would pass U+10FFFF, so
  // none of them is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is invalid; without this check the loop below would
  // read past the view.
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms such as E0 80 80, which would decode to 0; surrogates are
  // not valid in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Characters that are not printable: controls, separators other than the ASCII space, format
// characters, private use and non-characters. Everything else counts as printable.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c < 0x7F) return true;
  switch (c) {
    case 0x00A0: case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x1680:
    case 0x180E: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
    case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default:
      break;
  }
  if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
      (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x13430 && c <= 0x1343F) ||
      (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
      (c >= 0xE0020 && c <= 0xE007F))
    return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;     // private use
  if (c >= 0xF0000) return false;                   // supplementary private use
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // each plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;         // non-characters
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  return true;
}

// Writes exactly the given number of digits, highest first, with leading zeros: 0xA with 2 digits
// gives "0a". Higher digits would be dropped, so callers choose a width that fits.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// localtime_r fills the caller's own struct, so threads that format at the same time do not share
// a static buffer.
std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Space, '=', quotes, colons and non-ASCII bytes are left out, so an unquoted value cannot run
// into the next field.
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

// An invalid byte counts as one, matching how AppendQuoted steps over it, so the loop always
// advances.
std::size_t CountRunes(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const auto [cp, len] = DecodeRune(text, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = DecodeRune(text, i);
    if (len == 0) {
      // Only the offending byte is consumed; decoding resumes at the next one, so valid text after
      // a stray 0xFF is kept.
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x20 || cp == 0x7F) {
          out.append("\\x");
          AppendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out.append("\\u");
          AppendHex(out, cp, 4);
        } else {
          out.append("\\U");
          AppendHex(out, cp, 8);
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

// Empty text passes the test and appends nothing, leaving a bare "key=".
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
    // The sign is written first and the offset made positive, so hours and minutes divide cleanly:
    // -12600 gives "-03:30".
    out.push_back(off < 0 ? '-' : '+');
    off = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off / 60) % 60);
    out.append(buf);
  }
  return out;
}

// Month names come from a table because strftime's would follow the locale. The day is padded with
// a space, as in "Jan  5 09:03:07".
std::string FormatStamp(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = LocalTime(t);
  char buf[32];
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

// The TCGETS request succeeds only on a terminal, so files and pipes give false, as does a
// negative descriptor.
bool textFormatter::checkIfTerminal(const Sink& sink) {
  const int fd = sink.Fd();
  if (fd < 0) return false;
  struct termios t;
  return ::ioctl(fd, TCGETS, &t) == 0;
}

void textFormatter::printColored(std::string& out, const Entry& entry) {
  printColoredAt(out, entry, miniTS());
}

// Takes the seconds as a parameter instead of reading the clock; 7 is shown as [0007].
void textFormatter::printColoredAt(std::string& out, const Entry& entry, int64_t seconds) {
  const LevelStyle style = StyleOf(entry.level);
  char head[64];
  const int n = std::snprintf(head, sizeof head, "\x1b[%dm%.*s\x1b[0m[%04lld] ", style.colour,
                              static_cast<int>(style.tag.size()), style.tag.data(),
                              static_cast<long long>(seconds));
  // The header needs at most 36 characters even with a 20-character number, so it is never
  // truncated and n is the length really written.
  out.append(head, static_cast<std::size_t>(n));
  out.append(entry.message);
  const std::size_t runes = CountRunes(entry.message);
  // Pads by code points, not bytes, so accented text still lines up: a 9-character message gets 35
  // spaces. Longer messages are not cut.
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
  out.append(StyleOf(entry.level).tag);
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
  // The sink is probed for each entry, and an entry without a logger gets the plain form.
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
  std::vector<const Field*> sorted;
  sorted.reserve(entry.fields->size());
  for (const Field& f : *entry.fields) sorted.push_back(&f);
  // Pointers are sorted, so the entry's own fields keep their order; the stable sort leaves
  // duplicate keys in the order they were added.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  out.append("time=");
  // The timestamp contains colons, so it always comes out quoted.
  AppendFileValue(out, FormatRFC3339(entry.time));
  out.append(" level=");
  out.append(LevelName(entry.level));
  if (!entry.message.empty()) {
    out.append(" msg=");
    AppendFileValue(out, entry.message);
  }
  std::string text;
  for (const Field* f : sorted) {
    out.push_back(' ');
    out.append(f->key);
    out.push_back('=');
    // Each value is rendered in full first, since the choice to quote depends on all its bytes;
    // the buffer is reused between fields.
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
