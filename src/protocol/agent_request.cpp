#include "protocol/agent_request.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/quote.h"
#include "protocol/json_handler.h"

namespace tarnwell::protocol {

namespace {

namespace json = boost::json;

constexpr std::string_view kInvalidReply = "invalid reply from agent: ";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at p, or 0 when the byte at p starts none. Overlong
// forms, surrogates and code points above U+10FFFF are rejected, so a caller that skips a single
// byte on 0 resynchronises exactly as a byte-by-byte decoder does.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// For each ASCII byte: 0 when it is copied as is, else the letter after the backslash ('u' for the
// \u00xx form).
constexpr std::array<char, 128> kAsciiEscapes = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  char buf[6] = {'\\',
                 'u',
                 kHexDigits[(cp >> 12) & 0xF],
                 kHexDigits[(cp >> 8) & 0xF],
                 kHexDigits[(cp >> 4) & 0xF],
                 kHexDigits[cp & 0xF]};
  out.append(buf, sizeof buf);
}

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Text with every byte outside well-formed UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  std::string out;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(p, end);
    if (n != 0) {
      p += n;
      continue;
    }
    if (out.empty()) out.reserve(text.size() + 8);
    out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(p));
    out.append(kReplacementUtf8);
    run = ++p;
  }
  if (run == reinterpret_cast<const unsigned char*>(text.data())) return std::string(text);
  out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(end));
  return out;
}

// ---- answer line, JSON form ----

// Matches a key against a lower-case ASCII field name without regard to letter case, with the
// simple Unicode case folding: besides ASCII, U+017F (long s) folds to 's' and U+212A (Kelvin
// sign) to 'k'.
bool KeyFoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c != static_cast<unsigned char>(want) &&
          !(c >= 'A' && c <= 'Z' && c + ('a' - 'A') == static_cast<unsigned char>(want))) {
        return false;
      }
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Fills the record from the members it knows. Any value that is neither null nor an object at the
// top, or a "status_code" or "location" member of another type, stops the parse: such a line is not
// an answer of the JSON form, whatever the rest of it holds.
class AnswerHandler : public detail::MemberHandler<AnswerHandler> {
 public:
  bool isNull = false;
  bool isObject = false;
  RedirectionResponse record;

  bool TakeMember(std::string_view key) {
    field_ = MatchField(key);
    return field_ != Field::kNone;
  }
  bool OnTopLevel(detail::JsonKind kind, json::error_code& ec) {
    if (kind == detail::JsonKind::kObject) {
      isObject = true;
      return true;
    }
    if (kind == detail::JsonKind::kNull) {
      isNull = true;
      return true;
    }
    return WrongType(ec);
  }
  bool OnMemberString(std::string_view part, bool complete, json::error_code& ec) {
    if (field_ != Field::kLocation) return WrongType(ec);
    if (!complete) {
      text_.append(part);
    } else if (text_.empty()) {
      record.Location = ReplaceInvalidUtf8(part);
    } else {
      text_.append(part);
      record.Location = ReplaceInvalidUtf8(text_);
      text_.clear();
    }
    return true;
  }
  bool OnMemberNumberPart(json::error_code& ec) {
    return field_ == Field::kLocation ? WrongType(ec) : true;
  }
  // Only a number that fits in 64 signed bits, without fraction or exponent, is a status code.
  bool OnMemberInt64(int64_t i, json::error_code& ec) {
    if (field_ != Field::kStatusCode) return WrongType(ec);
    record.StatusCode = i;
    return true;
  }
  bool OnMemberBool(bool, json::error_code& ec) { return WrongType(ec); }
  bool WrongType(json::error_code& ec) {
    ec = json::error::exception;
    return false;
  }

 private:
  enum class Field { kNone, kStatusCode, kLocation };

  static Field MatchField(std::string_view key) {
    if (key == "status_code") return Field::kStatusCode;
    if (key == "location") return Field::kLocation;
    if (KeyFoldEquals(key, "status_code")) return Field::kStatusCode;
    if (KeyFoldEquals(key, "location")) return Field::kLocation;
    return Field::kNone;
  }

  Field field_ = Field::kNone;
  std::string text_;  // parts of the location
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of the \uXXXX escape at p (p[0] is the backslash), or -1.
int UnicodeEscapeAt(std::string_view s, std::size_t p) {
  if (p + 6 > s.size() || s[p] != '\\' || s[p + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = p + 2; i < p + 6; ++i) {
    const int d = HexValue(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The line with each \u escape of a lone UTF-16 surrogate rewritten as \ufffd. JSON's grammar
// allows such escapes and agents may send them, but Boost.JSON refuses them; the rewrite keeps the
// length and touches nothing outside escapes, so a line that was not JSON does not become JSON.
// Returns false when the line needs no change.
bool PatchLoneSurrogates(std::string_view line, std::string& patched) {
  bool changed = false;
  for (std::size_t p = line.find('\\'); p != std::string_view::npos;) {
    const int v = UnicodeEscapeAt(line, p);
    if (v < 0xD800 || v > 0xDFFF) {
      p = line.find('\\', p + 2);
      continue;
    }
    if (v <= 0xDBFF) {
      const int low = UnicodeEscapeAt(line, p + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        p = line.find('\\', p + 12);
        continue;
      }
    }
    if (!changed) {
      patched.assign(line);
      changed = true;
    }
    std::memcpy(patched.data() + p + 2, "fffd", 4);
    p = line.find('\\', p + 6);
  }
  return changed;
}

// The JSON form: nullopt when it does not apply.
std::optional<AgentResult> DecodeJsonAnswer(std::string_view line) {
  // Only null and an object can be answers; anything else would be a type mismatch, so skip the
  // parser for legacy lines.
  const std::size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (line[first] != '{' && line[first] != 'n')) {
    return std::nullopt;
  }
  std::string patched;
  if (PatchLoneSurrogates(line, patched)) line = patched;

  json::parse_options options;
  options.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD in the handler
  options.max_depth = 10000;          // members we skip may hold any valid JSON
  json::basic_parser<AnswerHandler> parser(options);
  json::error_code ec;
  const std::size_t n = parser.write_some(false, line.data(), line.size(), ec);
  if (ec || n != line.size()) return std::nullopt;
  AnswerHandler& h = parser.handler();
  if (h.isNull) return AgentResult{};
  return AgentResult{std::move(h.record), std::nullopt};
}

// ---- answer line, legacy form ----

// Length of the white-space character (Unicode White_Space) at the start of s, or 0.
std::size_t LeadingSpaceLength(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;
  }
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && s.size() >= 3) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    const auto c2 = static_cast<unsigned char>(s[2]);
    const unsigned cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of s, or 0.
std::size_t TrailingSpaceLength(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (LeadingSpaceLength(tail) == n) return n;
  }
  return 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = LeadingSpaceLength(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = TrailingSpaceLength(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// A signed 64-bit decimal with an optional sign; the error text names the input and the reason.
// Digits are read in order and an overflow is reported as soon as it happens, before any later
// byte is looked at.
std::optional<std::string> ParseStatusCode(std::string_view text, int64_t& value) {
  auto fail = [&](std::string_view why) {
    std::string e = "parsing ";
    e += Quote(text);
    e += ": ";
    e += why;
    return std::optional<std::string>(std::move(e));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return fail("invalid syntax");
    const auto d = static_cast<uint64_t>(ch - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail("value out of range");
    n = n * 10 + d;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative ? n > kLimit : n >= kLimit) return fail("value out of range");
  value = negative ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
  return std::nullopt;
}

AgentResult InvalidReply(std::string_view detail) {
  std::string text(kInvalidReply);
  text += detail;
  return AgentResult{std::nullopt, std::move(text)};
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(p));
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      const char escape = kAsciiEscapes[c];
      if (escape == 0) {
        ++p;
        continue;
      }
      flush();
      if (escape == 'u') {
        AppendUnicodeEscape(out, c);
      } else {
        const char pair[2] = {'\\', escape};
        out.append(pair, 2);
      }
      run = ++p;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(p, end);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      run = ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      AppendUnicodeEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
      p += 3;
      run = p;
    } else {
      p += n;
    }
  }
  flush();
  out.push_back('"');
}

namespace {
// The fields both request lines carry, after their first one, and the closing brace.
template <class R>
void AppendRequestFields(std::string& out, const R& r) {
  out += R"("host":)";
  AppendJsonString(out, r.Host);
  out += R"(,"request_uri":)";
  AppendJsonString(out, r.RequestURI);
  out += R"(,"user_agent":)";
  AppendJsonString(out, r.UserAgent);
  out += R"(,"referer":)";
  AppendJsonString(out, r.Referer);
  out += R"(,"scheme":)";
  AppendJsonString(out, r.Scheme);
  out += '}';
}
}  // namespace

void RedirectionRequest::AppendJson(std::string& out) const {
  out += UseJson ? R"({"use_json":true,)" : R"({"use_json":false,)";
  AppendRequestFields(out, *this);
}

void ErrorLogRequest::AppendJson(std::string& out) const {
  out += UseJson ? R"({"use_json":true,"status_code":)" : R"({"use_json":false,"status_code":)";
  AppendInt(out, StatusCode);
  out += ',';
  AppendRequestFields(out, *this);
}

void AppendRequestLine(std::string& out, const AgentRequest& request) {
  out += request.Command();
  out += ' ';
  request.AppendJson(out);
  out += '\n';
}

std::string EncodeRequestLine(const AgentRequest& request) {
  std::string line;
  line.reserve(256);
  AppendRequestLine(line, request);
  return line;
}

AgentResult DecodeAnswerLine(std::string_view line) {
  if (auto result = DecodeJsonAnswer(line)) return std::move(*result);
  return parseResponse(line);
}

AgentResult parseResponse(std::string_view line) {
  const std::string_view trimmed = TrimUnicodeSpace(line);
  if (trimmed.empty()) return AgentResult{};
  const std::size_t bar = trimmed.find('|');
  if (bar == std::string_view::npos) return InvalidReply(trimmed);
  RedirectionResponse record;
  if (auto error = ParseStatusCode(trimmed.substr(0, bar), record.StatusCode)) {
    return InvalidReply(*error);
  }
  record.Location.assign(trimmed.substr(bar + 1));
  return AgentResult{std::move(record), std::nullopt};
}

}  // namespace tarnwell::protocol
