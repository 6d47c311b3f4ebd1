/*
 * Renders field values as text and fills printf-like formats. AppendValueText picks the form by
 * the variant's held type and hands numbers to the AppendArg overloads. FillFormat walks the
 * format once, taking the next argument for each verb through that argument's own append function.
 */
#include "log/message_format.h"

#include <charconv>

#include "base/quote.h"

namespace tarnwell::logging {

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
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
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
  // to_chars without a precision gives the shortest text that reads back as the same double, at
  // most 24 characters.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Only 'q' changes the output; any other verb letter gives the default text. "a %d %s" with the
// single value 5 becomes "a 5 %!s(MISSING)", and surplus values are ignored.
void FillFormat(std::string& out, std::string_view format, const FormatArg* args, std::size_t n) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone percent sign at the very end has no verb and is copied as it stands.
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

}  // namespace tarnwell::logging
