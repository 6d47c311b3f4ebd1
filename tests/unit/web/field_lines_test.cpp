// Field and chunk lines: token tests over the fields of a name, values made safe to write, and
// the lines of chunked coding and status texts as the writers put them out.

#include "web/http/field_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/http/chunk_line.h"
#include "web/http/headers.h"
#include "web/http/status_text.h"

namespace tarnwell::web {
namespace {

TEST(FieldLinesTest, HasToken) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string token;
    bool everyField, firstField;
  };
  const std::vector<Case> cases = {
      {{}, "close", false, false},
      {{{"Connection", "close"}}, "close", true, true},
      {{{"connection", " Keep-Alive ,CLOSE "}}, "close", true, true},
      {{{"Connection", "closed, xclose, close-ish"}}, "close", false, false},
      {{{"Connection", "keep-alive"}, {"Connection", "Upgrade"}}, "upgrade", true, false},
      {{{"Connection", ",,"}, {"CONNECTION", "close"}}, "close", true, false},
      {{{"Connection", ""}}, "", false, false},
      {{{"Upgrade", "close"}, {"X-Connection", "close"}}, "close", false, false},
  };
  for (const Case& c : cases) {
    Headers h;
    for (const auto& [n, v] : c.fields) h.Add(n, v);
    const std::string label = c.fields.empty() ? "(none)" : c.fields.back().second;
    EXPECT_EQ(HasToken(h, "Connection", c.token), c.everyField) << label;
    EXPECT_EQ(HasToken(h, "Connection", c.token, TokenScope::kFirstField), c.firstField) << label;
  }
}

TEST(FieldLinesTest, ValuesCannotSplitALine) {
  const std::string value("a\r\nb\0c\td\x1f", 9);
  EXPECT_EQ(SanitizeHeaderValue(value), std::string("a  b c\td\x1f"));
  std::string controls = "X: ";
  AppendControlsAsSpaces(controls, value);
  EXPECT_EQ(controls, "X: a  b c d ");
  std::string line;
  AppendFieldLine(line, "X-Evil", "v\r\nInjected: 1");
  EXPECT_EQ(line, "X-Evil: v  Injected: 1\r\n");
}

TEST(FieldLinesTest, ChunkSizeLinesAndStatusTexts) {
  const std::vector<std::pair<std::size_t, std::string>> sizes = {
      {0, "0\r\n"}, {10, "a\r\n"}, {4096, "1000\r\n"}, {SIZE_MAX, "ffffffffffffffff\r\n"}};
  for (const auto& [n, want] : sizes) {
    std::string out = "x";
    AppendHexChunkSize(out, n);
    EXPECT_EQ(out, "x" + want) << n;
  }
  const std::vector<std::pair<int, std::string>> texts = {{100, "Continue"},
                                                          {200, "OK"},
                                                          {308, "Permanent Redirect"},
                                                          {418, "I'm a teapot"},
                                                          {511, "Network Authentication Required"},
                                                          {0, ""},
                                                          {306, ""},
                                                          {599, ""}};
  for (const auto& [code, want] : texts) EXPECT_EQ(StatusText(code), want) << code;
}

}  // namespace
}  // namespace tarnwell::web
