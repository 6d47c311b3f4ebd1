#pragma once

// Helpers shared by the fuzz targets: a property check that aborts with a readable message, a
// splitter that turns one input into several fields, and a reference UTF-8 decoder written
// independently of the code under test, so that the targets check it rather than restate it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnwell::fuzz {

// Printable form of bytes for failure messages: printable ASCII as is, the rest as \xHH.
inline std::string Show(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarnwell::fuzz

// Aborts (which libFuzzer reports as a crash and saves the input) when a property does not hold.
#define FUZZ_CHECK(cond, detail)                                                         \
  do {                                                                                   \
    if (!(cond)) ::tarnwell::fuzz::Fail(__FILE__, __LINE__, #cond, std::string(detail)); \
  } while (0)

namespace tarnwell::fuzz {

// Splits one fuzz input into typed fields, front to back. Strings end at a lone backslash (a
// doubled one stands for one backslash), so that the mutator can move field boundaries with a
// single byte and every byte value can appear inside a field.
class InputSplitter {
 public:
  InputSplitter(const uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  bool Empty() const { return pos_ >= size_; }

  uint8_t Byte() { return pos_ < size_ ? static_cast<uint8_t>(data_[pos_++]) : 0; }

  // Eight bytes (fewer at the end), little-endian; every 64-bit value can be reached.
  int64_t Int64() {
    uint64_t v = 0;
    for (int i = 0; i < 8 && pos_ < size_; ++i) v |= uint64_t{Byte()} << (8 * i);
    return static_cast<int64_t>(v);
  }

  std::string String() {
    std::string out;
    while (pos_ < size_) {
      const char c = data_[pos_++];
      if (c == '\\') {
        if (pos_ < size_ && data_[pos_] == '\\') {
          ++pos_;
        } else {
          break;
        }
      }
      out += c;
    }
    return out;
  }

  std::string Rest() {
    std::string out(data_ + pos_, size_ - pos_);
    pos_ = size_;
    return out;
  }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// One step of strict UTF-8 decoding: the code point and length of the well-formed sequence at
// the start of s, or length 0 when the first byte starts none (stray continuation, bad lead,
// truncation, overlong form, surrogate, or beyond U+10FFFF).
struct Rune {
  char32_t cp = 0;
  std::size_t len = 0;
};

inline Rune DecodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < len) return {};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

inline bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeUtf8(s);
    if (r.len == 0) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
inline std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const Rune r = DecodeUtf8(s);
    if (r.len == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, r.len));
      s.remove_prefix(r.len);
    }
  }
  return out;
}

}  // namespace tarnwell::fuzz
