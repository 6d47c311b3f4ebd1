// The request-line encoder: the fields of a RedirectionRequest or ErrorLogRequest come from the
// input. The line is the command, a space and one JSON object, ended by the only line feed; it is
// valid JSON in the HTML-safe form, and its members, in protocol order, decode to the inputs with
// every byte outside valid UTF-8 replaced by U+FFFD. The agent's decoder reads the same members
// back from the line.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "protocol/agent_request.h"
#include "protocol/request_line.h"

namespace {

namespace json = boost::json;
using tarnwell::fuzz::ReplaceInvalidUtf8;
using tarnwell::fuzz::Show;

struct Expected {
  std::string_view command;
  std::vector<std::pair<std::string_view, json::value>> members;
};

void CheckLine(const std::string& line, const Expected& expected) {
  const std::string context = "line " + Show(line);
  FUZZ_CHECK(line.size() >= expected.command.size() + 3, context);
  FUZZ_CHECK(line.starts_with(expected.command) && line[expected.command.size()] == ' ', context);
  FUZZ_CHECK(line.back() == '\n', context);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, context);

  // HTML-safe and single-line: no raw controls, no < > &, no raw U+2028 / U+2029.
  for (const char ch : std::string_view(line).substr(0, line.size() - 1)) {
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', context);
  }
  FUZZ_CHECK(line.find("\xE2\x80\xA8") == std::string::npos, context);
  FUZZ_CHECK(line.find("\xE2\x80\xA9") == std::string::npos, context);

  // The default options refuse invalid UTF-8, comments and trailing commas.
  const std::string_view body = std::string_view(line).substr(
      expected.command.size() + 1, line.size() - expected.command.size() - 2);
  json::error_code ec;
  const json::value parsed = json::parse(body, ec);
  FUZZ_CHECK(!ec, context + ": " + ec.message());
  FUZZ_CHECK(parsed.is_object(), context);
  const json::object& object = parsed.as_object();
  FUZZ_CHECK(object.size() == expected.members.size(), context);
  std::size_t i = 0;
  for (const auto& member : object) {
    const auto& [key, want] = expected.members[i++];
    FUZZ_CHECK(member.key() == key, context + ": member " + std::string(member.key()));
    FUZZ_CHECK(member.value() == want, context + ": member " + std::string(key) + " is " +
                                           Show(json::serialize(member.value())) + ", want " +
                                           Show(json::serialize(want)));
  }
}

// What the agent reads from the line: the command, use_json, the status and the texts (replaced).
void CheckAgentReads(const std::string& line, tarnwell::protocol::Command command, bool useJson,
                     int64_t status, const std::vector<std::string>& texts) {
  const std::string context = "agent reading line " + Show(line);
  tarnwell::protocol::RequestLineParser parser;
  tarnwell::protocol::AgentRecord record;
  const auto problem = parser.Parse(line, record);
  FUZZ_CHECK(!problem, context + ": " + std::string(problem.value_or("")));
  FUZZ_CHECK(record.command == command && record.useJson == useJson, context);
  FUZZ_CHECK(record.statusCode == status, context);
  const std::vector<std::string> got = {record.host, record.requestUri, record.userAgent,
                                        record.referer, record.scheme};
  for (std::size_t i = 0; i < texts.size(); ++i)
    FUZZ_CHECK(got[i] == ReplaceInvalidUtf8(texts[i]), context + ": member " + std::to_string(i));
}

json::value Text(std::string_view s) { return json::value(json::string(ReplaceInvalidUtf8(s))); }

}  // namespace

// Fills the texts of a record from the input, writes its line and checks it both ways.
template <class Record>
void CheckRecord(Record& r, tarnwell::fuzz::InputSplitter& in, tarnwell::protocol::Command command,
                 std::optional<int64_t> status) {
  r.Host = in.String();
  r.RequestURI = in.String();
  r.UserAgent = in.String();
  r.Referer = in.String();
  r.Scheme = in.Rest();
  Expected expected{status ? "LOG" : "GET", {{"use_json", json::value(r.UseJson)}}};
  if (status) expected.members.emplace_back("status_code", json::value(*status));
  const std::pair<std::string_view, const std::string*> texts[] = {{"host", &r.Host},
                                                                   {"request_uri", &r.RequestURI},
                                                                   {"user_agent", &r.UserAgent},
                                                                   {"referer", &r.Referer},
                                                                   {"scheme", &r.Scheme}};
  for (const auto& [key, text] : texts) expected.members.emplace_back(key, Text(*text));
  const std::string line = tarnwell::protocol::EncodeRequestLine(r);
  CheckLine(line, expected);
  CheckAgentReads(line, command, r.UseJson, status.value_or(0),
                  {r.Host, r.RequestURI, r.UserAgent, r.Referer, r.Scheme});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnwell::fuzz::InputSplitter in(data, size);
  const uint8_t flags = in.Byte();
  const bool useJson = (flags & 1) != 0;
  if ((flags & 2) == 0) {
    tarnwell::protocol::RedirectionRequest r;
    r.UseJson = useJson;
    CheckRecord(r, in, tarnwell::protocol::Command::kGet, std::nullopt);
  } else {
    tarnwell::protocol::ErrorLogRequest r;
    r.UseJson = useJson;
    r.StatusCode = in.Int64();
    CheckRecord(r, in, tarnwell::protocol::Command::kLog, r.StatusCode);
  }
  return 0;
}
