/*
 * Turns one request line into an AgentRecord and appends answers to a caller's string. Parse picks
 * the command from the prefix, then streams the rest through a JSON parser whose handler writes
 * each known member straight into the record, so no document tree is built. The handler remembers
 * the current key between callbacks, and that key decides which value type is accepted. Handler
 * and parser state last from one line to the next, so both are reset before each parse.
 */
#include "protocol/request_line.h"

#include <charconv>
#include <optional>

#include "protocol/agent_request.h"
#include "protocol/json_handler.h"

namespace tarnwell::protocol {

namespace {

namespace json = boost::json;

enum class Field {
  kNone,
  kUseJson,
  kStatusCode,
  kHost,
  kRequestUri,
  kUserAgent,
  kReferer,
  kScheme
};

// Switching on the length first leaves at most two comparisons per key. A new key must go under
// the case for its exact length: "status_code" and "request_uri" share 11.
Field FieldOf(std::string_view key) {
  switch (key.size()) {
    case 4:
      return key == "host" ? Field::kHost : Field::kNone;
    case 6:
      return key == "scheme" ? Field::kScheme : Field::kNone;
    case 7:
      return key == "referer" ? Field::kReferer : Field::kNone;
    case 8:
      return key == "use_json" ? Field::kUseJson : Field::kNone;
    case 10:
      return key == "user_agent" ? Field::kUserAgent : Field::kNone;
    case 11:
      if (key == "status_code") return Field::kStatusCode;
      return key == "request_uri" ? Field::kRequestUri : Field::kNone;
    default:
      return Field::kNone;
  }
}

// Fills the record. The top-level value must be an object; its known members must have their
// types (a boolean, an integer, texts) or be null; members with other keys are skipped whatever
// they hold, so that a newer peer may add members.
class RecordHandler : public detail::MemberHandler<RecordHandler> {
 public:
  AgentRecord* record = nullptr;
  // Empty unless the handler itself refused the input. It only views string literals, so Parse can
  // return it by value.
  std::string_view problem;

  // Leaves `command` alone, since Parse has already set it by this point.
  void Reset(AgentRecord& r) {
    record = &r;
    problem = {};
    ResetMembers();
    field_ = Field::kNone;
    r.useJson = false;
    r.statusCode = 0;
    r.host.clear();
    r.requestUri.clear();
    r.userAgent.clear();
    r.referer.clear();
    r.scheme.clear();
  }

  bool TakeMember(std::string_view key) {
    field_ = FieldOf(key);
    // A repeated key: its last value wins.
    if (std::string* text = Text()) text->clear();
    return field_ != Field::kNone;
  }
  bool OnTopLevel(detail::JsonKind kind, json::error_code& ec) {
    if (kind == detail::JsonKind::kObject) return true;
    problem = "the record is not a JSON object";
    ec = json::error::exception;
    return false;
  }
  bool OnMemberString(std::string_view part, bool, json::error_code& ec) {
    std::string* text = Text();
    if (!text) return WrongType(ec);
    // Appends because the parser may deliver one text in several parts. That is why TakeMember
    // clears the text first: a repeated host "a" then "b" would otherwise read "ab".
    text->append(part);
    return true;
  }
  bool OnMemberInt64(int64_t i, json::error_code& ec) {
    if (field_ != Field::kStatusCode) return WrongType(ec);
    record->statusCode = i;
    return true;
  }
  bool OnMemberBool(bool b, json::error_code& ec) {
    if (field_ != Field::kUseJson) return WrongType(ec);
    record->useJson = b;
    return true;
  }
  // The error code stops the parser; `problem` carries the reason that Parse reports.
  bool WrongType(json::error_code& ec) {
    problem = "a member of the record has the wrong type";
    ec = json::error::exception;
    return false;
  }

 private:
  // Null for the boolean, the integer and no field, which is how OnMemberString detects a text
  // where none belongs.
  std::string* Text() {
    switch (field_) {
      case Field::kHost:
        return &record->host;
      case Field::kRequestUri:
        return &record->requestUri;
      case Field::kUserAgent:
        return &record->userAgent;
      case Field::kReferer:
        return &record->referer;
      case Field::kScheme:
        return &record->scheme;
      default:
        return nullptr;
    }
  }

  Field field_ = Field::kNone;
};

}  // namespace

struct RequestLineParser::Impl {
  json::basic_parser<RecordHandler> parser{json::parse_options{}};
};

RequestLineParser::RequestLineParser() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
RequestLineParser::~RequestLineParser() = default;

std::optional<std::string_view> RequestLineParser::Parse(std::string_view line,
                                                         AgentRecord& record) {
  if (line.starts_with("GET ")) {
    record.command = Command::kGet;
  } else if (line.starts_with("LOG ")) {
    record.command = Command::kLog;
  } else {
    return "unknown command";
  }
  // Both prefixes are four bytes long, space included.
  line.remove_prefix(4);
  auto& parser = impl_->parser;
  parser.reset();
  parser.handler().Reset(record);
  json::error_code ec;
  // `false` says no more input follows, so a truncated object is an error. Trailing whitespace,
  // the line feed included, is consumed, but other text is not: for "{} x" n is 3 of 4, and the
  // line is refused.
  const std::size_t n = parser.write_some(false, line.data(), line.size(), ec);
  // Checked before `ec`, which a handler refusal also sets; the specific reason would otherwise be
  // lost.
  if (!parser.handler().problem.empty()) return parser.handler().problem;
  if (ec || n != line.size()) return "the record is not valid JSON";
  return std::nullopt;
}

void AppendNoMatch(std::string& out, bool useJson) { out += useJson ? "null\n" : "\n"; }

void AppendRedirect(std::string& out, bool useJson, int status, std::string_view location) {
  // The longest int, "-2147483648", takes 11 characters, so the conversion cannot run out of room.
  // No NUL is written, hence the appends by range.
  char code[16];
  const auto end = std::to_chars(code, code + sizeof code, status).ptr;
  if (useJson) {
    out += R"({"status_code":)";
    out.append(code, end);
    out += R"(,"location":)";
    AppendJsonString(out, location);
    out += "}\n";
    return;
  }
  // The legacy form cannot escape: control bytes are percent-encoded so that the answer stays
  // one line.
  out.append(code, end);
  out += '|';
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : location) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the `< 0x20` test and
    // index kHex out of range.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      // High digit, then low: a line feed, 0x0A, becomes "%0A". Bytes from 0x80 up are copied
      // unchanged.
      const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escaped, 3);
    } else {
      out += c;
    }
  }
  out += '\n';
}

}  // namespace tarnwell::protocol
