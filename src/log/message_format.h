#pragma once

// The text of a log message: field values in their default text forms, and the filling of a
// message from values, joined (Sprint) or put into a format (Sprintf: %s, %v, %+v, %d and %q).
// Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarnwell::logging {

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

}  // namespace tarnwell::logging
