#pragma once

// The pipelined form of the agent line protocol, both directions: a question is a plain request
// line preceded by its identifier and one space ("17 GET {...}\n"), and its answer is the same
// identifier, one space and a plain answer ("17 null\n", "17 301|/x\n", "17 \n"). Identifiers are
// what lets several questions share a connection: answers come in the order of the questions, and
// each must carry the identifier of the oldest question still waiting. Pure functions over bytes,
// safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/agent_request.h"

namespace tarnwell::protocol {

// The longest identifier: every uint64_t fits in 20 decimal digits.
inline constexpr std::size_t kMaxPipelineIdDigits = 20;

// Appends "<id> " and the plain request line of `request`.
void AppendPipelinedRequestLine(std::string& out, uint64_t id, const AgentRequest& request);

// Appends "<id> ", the prefix of a pipelined answer; the plain answer follows it.
void AppendPipelineId(std::string& out, uint64_t id);

// A line split into its identifier and the plain line behind it.
struct PipelinedLine {
  uint64_t id = 0;
  std::string_view idText;  // the identifier as it stood in the line
  std::string_view rest;    // everything after the one space, the line feed included
};

// Splits "<id> rest". The identifier is 1 to 20 decimal digits without sign or leading zero, in
// the range 1 to 2^64-1, followed by exactly one space. Any other start of the line fails with
// the reason.
Result<PipelinedLine> SplitPipelinedLine(std::string_view line);

// Whether a line the agent reads is a pipelined question: plain ones begin with a command word.
inline bool LooksPipelined(std::string_view line) {
  return !line.empty() && line.front() >= '0' && line.front() <= '9';
}

// The outcome of a pipelined answer line, its identifier aside: the plain decoding of the rest
// (DecodeAnswerLine). A line that does not split fails with "invalid reply from agent: %s", the
// line trimmed, as a plain line that fits no form does.
struct PipelinedAnswer {
  uint64_t id = 0;  // 0 when the line did not split
  AgentResult result;
};
PipelinedAnswer DecodePipelinedAnswer(std::string_view line);

}  // namespace tarnwell::protocol
