/*
 * Turns one request line into an AgentRecord and writes the matching answer lines.
 * RequestLineParser::Parse takes the command from the first four bytes, then tries
 * ReadPlainRecord, which accepts only the exact member order and spacing that AppendRequestFields
 * produces. A record of any other shape goes to the Boost.JSON parser, whose RecordHandler clears
 * the record and fills it again from the start. AppendNoMatch and AppendRedirect append the answer
 * as JSON or in the legacy form, as the caller's useJson says.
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

// Switching on the length leaves at most two comparisons per key. Letter case counts here, unlike
// in the proxy's KeyFoldEquals: "Host" gives kNone and its value is skipped.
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
  // Views a string literal, so it outlives the parse. Empty means that the handler itself refused
  // nothing.
  std::string_view problem;

  // Must run before each parse: members that are absent or null are left as they were, and
  // ReadPlainRecord may have filled some before it gave up. The command stays as Parse set it.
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
  // The completeness flag is not needed: TakeMember emptied the text at the key, so split parts
  // and the final one are simply appended in order.
  bool OnMemberString(std::string_view part, bool, json::error_code& ec) {
    std::string* text = Text();
    if (!text) return WrongType(ec);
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
  bool WrongType(json::error_code& ec) {
    problem = "a member of the record has the wrong type";
    ec = json::error::exception;
    return false;
  }

 private:
  // The text field for the current key, or null when the key is unknown or names the boolean or
  // the integer; OnMemberString relies on that null to detect a type mismatch.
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

// Reads the parts of a record in the one shape the proxy writes it.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  // Consumes nothing on a mismatch, so the caller can try another literal at the same place.
  bool Literal(std::string_view literal) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }
  // A string of printable ASCII characters without escapes.
  bool Text(std::string& out) {
    if (!Literal("\"")) return false;
    for (std::size_t i = at_; i < text_.size(); ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') {
        out.assign(text_.substr(at_, i - at_));
        at_ = i + 1;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  }
  // A non-negative integer of at most 18 digits (within int64_t), without leading zeros.
  bool Integer(int64_t& out) {
    std::size_t i = at_;
    uint64_t value = 0;  // 19 digits fit, which is one too many
    while (i < text_.size() && i - at_ < 19 && text_[i] >= '0' && text_[i] <= '9')
      value = value * 10 + static_cast<uint64_t>(text_[i++] - '0');
    const std::size_t digits = i - at_;
    // "0" passes; "007", a minus sign or 19 digits do not. Refusal here only hands the record to
    // the full parser, which decides whether the number is valid.
    if (digits == 0 || digits > 18 || (digits > 1 && text_[at_] == '0')) return false;
    out = static_cast<int64_t>(value);
    at_ = i;
    return true;
  }
  // Whether nothing but the line feed, if any, is left.
  bool AtEnd() const { return at_ == text_.size() || text_.substr(at_) == "\n"; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// False means "not in the plain shape", not "invalid", and the record may then be partly filled.
bool ReadPlainRecord(std::string_view json, AgentRecord& record) {
  PlainReader in(json);
  if (in.Literal(R"({"use_json":true)")) {
    record.useJson = true;
  } else if (in.Literal(R"({"use_json":false)")) {
    record.useJson = false;
  } else {
    return false;
  }
  record.statusCode = 0;
  // The member is optional whatever the command: without it the literal consumes nothing and the
  // status stays 0.
  if (in.Literal(R"(,"status_code":)") && !in.Integer(record.statusCode)) return false;
  return in.Literal(R"(,"host":)") && in.Text(record.host) && in.Literal(R"(,"request_uri":)") &&
         in.Text(record.requestUri) && in.Literal(R"(,"user_agent":)") &&
         in.Text(record.userAgent) && in.Literal(R"(,"referer":)") && in.Text(record.referer) &&
         in.Literal(R"(,"scheme":)") && in.Text(record.scheme) && in.Literal("}") && in.AtEnd();
}

struct RequestLineParser::Impl {
  // Default options apply, so invalid UTF-8 is an error here, whereas the proxy's answer decoder
  // lets it through and replaces it.
  json::basic_parser<RecordHandler> parser{json::parse_options{}};
};

RequestLineParser::RequestLineParser() : impl_(std::make_unique<Impl>()) {}
// Defined where Impl is complete, as the unique_ptr's deleter requires.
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
  line.remove_prefix(4);
  if (ReadPlainRecord(line, record)) return std::nullopt;
  auto& parser = impl_->parser;
  parser.reset();
  parser.handler().Reset(record);
  json::error_code ec;
  // False says that no more input follows, so a truncated record is an error. Text after the
  // object sets no error but leaves n short of the size, as with "{} x".
  const std::size_t n = parser.write_some(false, line.data(), line.size(), ec);
  // Checked before ec, because a refusal by the handler sets ec as well and would otherwise be
  // reported as invalid JSON.
  if (!parser.handler().problem.empty()) return parser.handler().problem;
  if (ec || n != line.size()) return "the record is not valid JSON";
  return std::nullopt;
}

// The proxy reads both forms as no match: null through its JSON decoder, the empty line through
// parseResponse.
void AppendNoMatch(std::string& out, bool useJson) { out += useJson ? "null\n" : "\n"; }

void AppendRedirect(std::string& out, bool useJson, int status, std::string_view location) {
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
    const auto b = static_cast<unsigned char>(c);
    // A line feed becomes %0A. Bytes from 0x80 up, '%' and '|' pass unchanged; a '|' in the
    // location does no harm because parseResponse splits at the first one.
    if (b < 0x20 || b == 0x7F) {
      const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escaped, 3);
    } else {
      out += c;
    }
  }
  out += '\n';
}

}  // namespace tarnwell::protocol
