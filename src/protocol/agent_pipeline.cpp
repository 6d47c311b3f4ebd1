/*
 * Writes and reads the numbered lines that let several agent requests share a connection. The
 * append functions put the identifier before a plain line; SplitPipelinedLine checks and removes
 * it, and DecodePipelinedAnswer passes the remainder to the plain decoder.
 */
#include "protocol/agent_pipeline.h"

#include <charconv>

namespace tarnwell::protocol {

void AppendPipelineId(std::string& out, uint64_t id) {
  char digits[kMaxPipelineIdDigits];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.append(digits, end);
  out += ' ';
}

void AppendPipelinedRequestLine(std::string& out, uint64_t id, const AgentRequest& request) {
  AppendPipelineId(out, id);
  AppendRequestLine(out, request);
}

Result<PipelinedLine> SplitPipelinedLine(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
  if (n == 0) return Fail("no identifier");
  if (n > kMaxPipelineIdDigits) return Fail("identifier longer than 20 digits");
  // The proxy writes none and echoing one back is the agent's whole part: a zero in front is a
  // number read and written anew, or no echo at all.
  if (line[0] == '0') return Fail("identifier with a leading zero");
  if (n == line.size() || line[n] != ' ') return Fail("no space after the identifier");
  PipelinedLine split;
  // Twenty digits can still overflow: 18446744073709551615 parses, while 18446744073709551616 is
  // reported as out of range.
  const auto parsed = std::from_chars(line.data(), line.data() + n, split.id);
  if (parsed.ec != std::errc()) return Fail("identifier out of range");
  // Both views point into the caller's line and are valid only as long as its storage.
  split.idText = line.substr(0, n);
  split.rest = line.substr(n + 1);
  return split;
}

namespace {

std::string_view TrimAscii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

PipelinedAnswer DecodePipelinedAnswer(std::string_view line) {
  Result<PipelinedLine> split = SplitPipelinedLine(line);
  if (!split) {
    // The id stays 0, which no valid line can carry because a leading zero is refused.
    PipelinedAnswer bad;
    bad.result.error =
        "invalid reply from agent: " + split.error().text + ": " + std::string(TrimAscii(line));
    return bad;
  }
  // For "17 301|/x\n" the id is 17 and the plain decoder receives "301|/x\n", line feed included.
  return PipelinedAnswer{split->id, DecodeAnswerLine(split->rest)};
}

}  // namespace tarnwell::protocol
