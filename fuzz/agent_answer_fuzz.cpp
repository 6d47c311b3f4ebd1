// The agent's answer line, arbitrary bytes: DecodeAnswerLine gives a record, no match, or an
// error text with the agreed prefix, never two of them. A record written back in either line form
// decodes to the same record (the JSON form with the invalid bytes replaced), and a record read
// from the JSON form carries valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "protocol/agent_request.h"

namespace {

using tarnwell::fuzz::DecodeUtf8;
using tarnwell::fuzz::Show;
using tarnwell::protocol::AgentResult;
using tarnwell::protocol::DecodeAnswerLine;
using tarnwell::protocol::RedirectionResponse;

constexpr std::string_view kInvalidReply = "invalid reply from agent: ";

bool IsWhiteSpace(char32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Whether the text is made of white-space characters only (the empty text too).
bool AllWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    const auto r = DecodeUtf8(s);
    if (r.len == 0 || !IsWhiteSpace(r.cp)) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

// Whether the text ends in a white-space character, which the legacy form would trim.
bool EndsInWhiteSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto r = DecodeUtf8(s.substr(s.size() - n));
    if (r.len == n && IsWhiteSpace(r.cp)) return true;
  }
  return false;
}

std::string Describe(const AgentResult& r) {
  std::string out;
  if (r.response) {
    out += "record " + std::to_string(r.response->StatusCode) + " " + Show(r.response->Location);
  }
  if (r.error) out += " error " + Show(*r.error);
  if (!r.response && !r.error) out += "no match";
  return out;
}

void CheckRecordRoundTrips(const RedirectionResponse& record) {
  // JSON form, written with the project's own string encoder.
  std::string json = R"({"status_code":)" + std::to_string(record.StatusCode) + R"(,"location":)";
  tarnwell::protocol::AppendJsonString(json, record.Location);
  json += "}\n";
  const AgentResult fromJson = DecodeAnswerLine(json);
  const RedirectionResponse expected{record.StatusCode,
                                     tarnwell::fuzz::ReplaceInvalidUtf8(record.Location)};
  FUZZ_CHECK(fromJson.response && !fromJson.error && *fromJson.response == expected,
             "JSON line " + Show(json) + " gave " + Describe(fromJson));

  // Legacy form: the location goes after the first bar as is; trailing white space would be
  // trimmed, so such a location cannot come back unchanged.
  if (EndsInWhiteSpace(record.Location)) return;
  const std::string legacy = std::to_string(record.StatusCode) + "|" + record.Location + "\n";
  const AgentResult fromLegacy = DecodeAnswerLine(legacy);
  FUZZ_CHECK(fromLegacy.response && !fromLegacy.error && *fromLegacy.response == record,
             "legacy line " + Show(legacy) + " gave " + Describe(fromLegacy));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const AgentResult result = DecodeAnswerLine(line);
  const std::string context = "line " + Show(line) + " gave " + Describe(result);

  FUZZ_CHECK(!(result.response && result.error), context);
  if (result.error) {
    FUZZ_CHECK(result.error->starts_with(kInvalidReply), context);
    return 0;
  }
  const std::size_t first = line.find_first_not_of(" \t\r\n");
  const bool jsonLooking = first != std::string_view::npos && line[first] == '{';
  if (!result.response) {
    // No match: the JSON null (which needs an 'n' first), or a line of white space only.
    const bool nullLooking = first != std::string_view::npos && line[first] == 'n';
    FUZZ_CHECK(nullLooking || AllWhiteSpace(line), context);
    return 0;
  }
  const RedirectionResponse& record = *result.response;
  if (jsonLooking) {
    FUZZ_CHECK(tarnwell::fuzz::IsValidUtf8(record.Location), context);
  } else {
    // The legacy form copies the location from the line, after a bar.
    FUZZ_CHECK(line.find('|') != std::string_view::npos, context);
    FUZZ_CHECK(line.find(record.Location) != std::string_view::npos, context);
  }
  CheckRecordRoundTrips(record);
  return 0;
}
