#pragma once

// ASCII case and the comma-separated lists of HTTP header values (RFC 9110 section 5.6.1):
// elements are split at commas and trimmed of spaces and tabs; empty elements are skipped.
// Pure functions, header-only because they sit on every request's path.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Equal but for the case of ASCII letters.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    if (x == y) continue;
    // Only ASCII letters differ in case, and then exactly in the 0x20 bit.
    const char lower = static_cast<char>(x | 0x20);
    if (lower != static_cast<char>(y | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// Without leading and trailing spaces and tabs.
inline std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with every trimmed, non-empty element of a comma-separated list.
template <class Fn>
void ForEachListElement(std::string_view list, Fn&& fn) {
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view element = TrimOws(list.substr(0, comma));
    if (!element.empty()) fn(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Whether an element of the list equals the token, case aside.
inline bool ListHasToken(std::string_view list, std::string_view token) {
  bool found = false;
  ForEachListElement(list,
                     [&](std::string_view e) { found = found || EqualsIgnoreCase(e, token); });
  return found;
}

// RFC 9110 tchar and token.
inline bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
inline bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

}  // namespace tarnwell
