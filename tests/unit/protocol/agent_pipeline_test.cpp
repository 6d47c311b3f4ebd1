#include "protocol/agent_pipeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::protocol {
namespace {

TEST(AgentPipelineTest, QuestionLineIsTheIdentifierASpaceAndThePlainLine) {
  RedirectionRequest get;
  get.Host = "h";
  get.RequestURI = "/a";
  std::string out;
  AppendPipelinedRequestLine(out, 1, get);
  EXPECT_EQ(out, "1 " + EncodeRequestLine(get));
  ErrorLogRequest log;
  log.StatusCode = 502;
  out.clear();
  AppendPipelinedRequestLine(out, UINT64_MAX, log);
  EXPECT_EQ(out, "18446744073709551615 " + EncodeRequestLine(log));
  // What one side writes, the other splits back.
  Result<PipelinedLine> split = SplitPipelinedLine(out);
  ASSERT_TRUE(split) << split.error().text;
  EXPECT_EQ(split->id, UINT64_MAX);
  EXPECT_EQ(split->rest, EncodeRequestLine(log));
}

TEST(AgentPipelineTest, SplitTakesOnlyACanonicalIdentifierAndOneSpace) {
  struct Case {
    std::string_view line;
    std::optional<uint64_t> id;  // none: refused
    std::string_view rest;
  };
  const std::vector<Case> cases = {
      {"7 null\n", 7, "null\n"},
      {"12 \n", 12, "\n"},                          // empty answer: no match
      {"3  null\n", 3, " null\n"},                  // a second space belongs to the answer
      {"18446744073709551615 x", UINT64_MAX, "x"},  // 20 digits, the largest
      {"18446744073709551616 x", std::nullopt},     // 20 digits, one too many
      {"123456789012345678901 x", std::nullopt},    // 21 digits
      {"null\n", std::nullopt},                     // a plain answer: no identifier
      {"\n", std::nullopt},
      {"", std::nullopt},
      {" 7 null\n", std::nullopt},
      {"+7 null\n", std::nullopt},
      {"-7 null\n", std::nullopt},
      {"07 null\n", std::nullopt},  // leading zero
      {"0 null\n", std::nullopt},   // never sent: identifiers start at 1
      {"7\n", std::nullopt},        // identifier without its space
      {"7", std::nullopt},
      {"7\tnull\n", std::nullopt},
      {"7a null\n", std::nullopt},
      {"301|/x\n", std::nullopt},  // a legacy plain answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    Result<PipelinedLine> split = SplitPipelinedLine(c.line);
    ASSERT_EQ(split.ok(), c.id.has_value());
    if (!c.id) continue;
    EXPECT_EQ(split->id, *c.id);
    EXPECT_EQ(split->rest, c.rest);
    EXPECT_EQ(split->idText, c.line.substr(0, c.line.find(' ')));
  }
}

TEST(AgentPipelineTest, AnswerRestIsDecodedAsAPlainAnswerLine) {
  struct Case {
    std::string_view line;
    uint64_t id;
    std::optional<RedirectionResponse> response;
    std::string_view errorStart;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"5 null\n", 5, std::nullopt, ""},
      {"5 \n", 5, std::nullopt, ""},
      {"5   \r\n", 5, std::nullopt, ""},
      {"5 {\"status_code\":301,\"location\":\"/x\"}\n", 5, RedirectionResponse{301, "/x"}, ""},
      {"5 {}\n", 5, RedirectionResponse{0, ""}, ""},
      {"5 302|/a|b\n", 5, RedirectionResponse{302, "/a|b"}, ""},
      {"5 nonsense\n", 5, std::nullopt, "invalid reply from agent: nonsense"},
      {"5 301\n", 5, std::nullopt, "invalid reply from agent: 301"},
      {"null\n", 0, std::nullopt, "invalid reply from agent: no identifier: null"},
      {"05 null\n", 0, std::nullopt, "invalid reply from agent: identifier with a leading zero"},
      {"5\n", 0, std::nullopt, "invalid reply from agent: no space after the identifier: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const PipelinedAnswer a = DecodePipelinedAnswer(c.line);
    EXPECT_EQ(a.id, c.id);
    EXPECT_EQ(a.result.response, c.response);
    if (c.errorStart.empty()) {
      EXPECT_FALSE(a.result.error) << *a.result.error;
    } else {
      ASSERT_TRUE(a.result.error);
      EXPECT_TRUE(a.result.error->starts_with(c.errorStart)) << *a.result.error;
    }
  }
}

TEST(AgentPipelineTest, OnlyLinesThatBeginWithADigitLookPipelined) {
  EXPECT_TRUE(LooksPipelined("1 GET {}\n"));
  EXPECT_TRUE(LooksPipelined("0"));
  EXPECT_FALSE(LooksPipelined("GET {}\n"));
  EXPECT_FALSE(LooksPipelined("LOG {}\n"));
  EXPECT_FALSE(LooksPipelined(" 1 GET"));
  EXPECT_FALSE(LooksPipelined(""));
}

}  // namespace
}  // namespace tarnwell::protocol
