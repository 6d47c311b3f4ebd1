// File-form log values: AppendFileValue writes a value bare exactly when every byte is in the bare
// set, and otherwise quoted. A quoted value starts and ends with '"', holds no raw control
// character, line separator or invalid UTF-8, and its escapes decode back to the original bytes,
// so a hostile value can neither forge a log line nor get lost.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz_support.h"
#include "log/logger_formatter.h"

namespace {

using tarnwell::fuzz::DecodeUtf8;
using tarnwell::fuzz::Show;

// The bare set is spelled out here a second time, so a change to what AppendFileValue leaves
// unquoted needs the same change here. Space, '=', '"', backslash and bytes from 0x80 up fall
// outside it, and one such byte makes the whole value quoted.
bool IsBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._/@^+").find(static_cast<char>(c)) != std::string_view::npos;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does no range check of its own: Unquote rejects surrogates and values above 0x10FFFF first. For
// example, 0x2028 takes the three-byte branch and gives E2 80 A8.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads `digits` hex digits at q[pos]; -1 when they are not all there.
int64_t HexNumber(std::string_view q, std::size_t pos, std::size_t digits) {
  // Eight digits give at most 0xFFFFFFFF, which fits int64_t, so -1 cannot be confused with a
  // parsed value.
  if (pos + digits > q.size()) return -1;
  int64_t v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = Hex(q[pos + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Checks the quoted form and gives the bytes it stands for.
std::string Unquote(std::string_view quoted, const std::string& context) {
  // The size test comes first because front() and back() need a non-empty view, and it stops a
  // lone '"' from counting as both quotes.
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', context);
  const std::string_view q = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] == '\\') {
      FUZZ_CHECK(i + 1 < q.size(), context + ": backslash at the end");
      const char e = q[i + 1];
      // The two strings run in parallel: 'n' is at index 5 of simple, and index 5 of meaning is
      // the newline.
      const std::string_view simple = "\"\\abfnrtv";
      const std::string_view meaning = "\"\\\a\b\f\n\r\t\v";
      if (const std::size_t k = simple.find(e); k != std::string_view::npos) {
        out += meaning[k];
        i += 2;
        continue;
      }
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      FUZZ_CHECK(digits != 0, context + ": unknown escape \\" + Show(std::string(1, e)));
      const int64_t v = HexNumber(q, i + 2, digits);
      FUZZ_CHECK(v >= 0, context + ": short escape");
      if (e == 'x') {
        out += static_cast<char>(v);
      } else {
        FUZZ_CHECK(v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF),
                   context + ": escape of no character");
        // Each code point has one permitted width, so \U0000000a fails although its value is in
        // range.
        FUZZ_CHECK(e == 'u' ? v < 0x10000 : v >= 0x10000, context + ": escape of the wrong width");
        AppendUtf8(out, static_cast<char32_t>(v));
      }
      i += 2 + digits;
      continue;
    }
    const auto r = DecodeUtf8(q.substr(i));
    FUZZ_CHECK(r.len != 0, context + ": raw invalid UTF-8 at " + std::to_string(i));
    const char32_t cp = r.cp;
    FUZZ_CHECK(cp != '"', context + ": raw quote inside");
    // The test is on the decoded code point, not on bytes, since a byte such as 0x85 is legitimate
    // as a continuation byte.
    FUZZ_CHECK(cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F), context + ": raw control character");
    FUZZ_CHECK(cp != 0x2028 && cp != 0x2029 && cp != 0x85, context + ": raw line separator");
    out.append(q.substr(i, r.len));
    i += r.len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string context = "value " + Show(text);

  // Empty input stays true, so an empty value is expected to add nothing after the '='.
  bool allBare = true;
  for (const char c : text) allBare = allBare && IsBare(static_cast<unsigned char>(c));

  const std::string prefix = "msg=x key=";
  std::string line = prefix;
  tarnwell::logging::AppendFileValue(line, text);
  FUZZ_CHECK(line.starts_with(prefix), context);
  const std::string_view value = std::string_view(line).substr(prefix.size());

  // Built for bare values too, so quoting and decoding are checked on every input.
  std::string quoted;
  tarnwell::AppendQuoted(quoted, text);
  FUZZ_CHECK(tarnwell::Quote(text) == quoted, context);
  FUZZ_CHECK(Unquote(quoted, context + " quoted as " + Show(quoted)) == text,
             context + " quoted as " + Show(quoted) + " does not decode back");

  if (allBare) {
    FUZZ_CHECK(value == text, context + " written as " + Show(value));
  } else {
    FUZZ_CHECK(value == quoted, context + " written as " + Show(value));
  }
  return 0;
}
