#include "web/http/field_lines.h"

#include "base/tokens.h"
#include "web/http/headers.h"

namespace tarnwell::web {

void AppendSanitized(std::string& out, std::string_view value) {
  const std::size_t from = out.size();
  out.append(value);
  for (std::size_t i = from; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out;
  AppendSanitized(out, value);
  return out;
}

void AppendControlsAsSpaces(std::string& out, std::string_view value) {
  const std::size_t from = out.size();
  out.append(value);
  for (std::size_t i = from; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) <= 31) out[i] = ' ';
}

void AppendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  AppendSanitized(out, value);
  out.append("\r\n");
}

bool HasToken(const Headers& h, std::string_view name, std::string_view token, TokenScope scope) {
  if (scope == TokenScope::kFirstField) return ListHasToken(h.Get(name), token);
  return h.AnyValue(name, [token](std::string_view value) { return ListHasToken(value, token); });
}

}  // namespace tarnwell::web
