#include "protocol/agent_request.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/request_line.h"

namespace tarnwell::protocol {
namespace {

namespace json = boost::json;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// An independent model of the replacement: decode a code point from the lead byte's bit pattern
// and check its range; an ill-formed sequence costs exactly its first byte.
std::string ReferenceRepair(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t len = 0;
    uint32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kFffd;
      ++i;
    }
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// ---- request line ----

struct EscapeCase {
  const char* name;
  std::string text;
  std::string json;
};

// Every row of the escape table, and the ways a byte string can fail to be UTF-8.
TEST(AgentRequestLine, EscapesTextsInHtmlSafeForm) {
  const std::vector<EscapeCase> cases = {
      {"plain", "/path?q=1", R"("/path?q=1")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line feed, carriage return, tab", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0b\x0c\x1b\x1f", 7),
       R"("\u0000\u0001\u0008\u000b\u000c\u001b\u001f")"},
      {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"delete and solidus unchanged", "\x7f/", "\"\x7f/\""},
      {"valid multi-byte unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
      {"byte 0xFF",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"bytes C0, C1, F5", "\xC0\xC1\xF5", R"("\ufffd\ufffd\ufffd")"},
      {"overlong two-byte slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate D800", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated three-byte at end", "x\xE2\x82", R"("x\ufffd\ufffd")"},
      {"truncated four-byte then ASCII",
       "\xF0\x9F\x98"
       "a",
       R"("\ufffd\ufffd\ufffda")"},
      {"truncated two-byte before valid", "\xC3\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
      {"truncated separator", "\xE2\x80<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.text), c.json) << c.name;
  }
}

struct LineCase {
  const char* name;
  std::string line;
  std::string expected;
};

RedirectionRequest Get(std::string host, std::string uri, std::string ua, std::string referer,
                       std::string scheme) {
  RedirectionRequest r;
  r.Host = std::move(host);
  r.RequestURI = std::move(uri);
  r.UserAgent = std::move(ua);
  r.Referer = std::move(referer);
  r.Scheme = std::move(scheme);
  return r;
}

ErrorLogRequest Log(int64_t status, std::string host, std::string uri) {
  ErrorLogRequest r;
  r.StatusCode = status;
  r.Host = std::move(host);
  r.RequestURI = std::move(uri);
  r.Scheme = "http";
  return r;
}

// The exact bytes of whole lines: command, one space, members in protocol order, one line feed.
TEST(AgentRequestLine, WritesWholeLinesExactly) {
  RedirectionRequest noJson = Get("h", "/", "", "", "http");
  noJson.UseJson = false;
  const std::vector<LineCase> cases = {
      {"GET with every member",
       EncodeRequestLine(Get("example.com", "/a?b=1", "curl/8.0", "https://r/", "https")),
       R"(GET {"use_json":true,"host":"example.com","request_uri":"/a?b=1",)"
       R"("user_agent":"curl/8.0","referer":"https://r/","scheme":"https"})"
       "\n"},
      {"GET with escapes in every text member",
       EncodeRequestLine(Get("a<b&c", "/p?x=<y>", "ua\r\nX-Injected: 1", "\xFF", "\"s\"")),
       R"(GET {"use_json":true,"host":"a\u003cb\u0026c","request_uri":"/p?x=\u003cy\u003e",)"
       R"("user_agent":"ua\r\nX-Injected: 1","referer":"\ufffd","scheme":"\"s\""})"
       "\n"},
      {"GET without user agent and referer keeps the members",
       EncodeRequestLine(Get("h", "/", "", "", "http")),
       R"(GET {"use_json":true,"host":"h","request_uri":"/","user_agent":"","referer":"",)"
       R"("scheme":"http"})"
       "\n"},
      {"GET of an empty record", EncodeRequestLine(RedirectionRequest{}),
       R"(GET {"use_json":true,"host":"","request_uri":"","user_agent":"","referer":"",)"
       R"("scheme":""})"
       "\n"},
      {"GET with use_json false", EncodeRequestLine(noJson),
       R"(GET {"use_json":false,"host":"h","request_uri":"/","user_agent":"","referer":"",)"
       R"("scheme":"http"})"
       "\n"},
      {"LOG 502", EncodeRequestLine(Log(502, "example.com", "/x")),
       R"(LOG {"use_json":true,"status_code":502,"host":"example.com","request_uri":"/x",)"
       R"("user_agent":"","referer":"","scheme":"http"})"
       "\n"},
      {"LOG with the smallest status", EncodeRequestLine(Log(INT64_MIN, "h\n", "")),
       R"(LOG {"use_json":true,"status_code":-9223372036854775808,"host":"h\n",)"
       R"("request_uri":"","user_agent":"","referer":"","scheme":"http"})"
       "\n"},
      {"LOG zero", EncodeRequestLine(Log(0, "", "")),
       R"(LOG {"use_json":true,"status_code":0,"host":"","request_uri":"","user_agent":"",)"
       R"("referer":"","scheme":"http"})"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, c.expected) << c.name;
  }
}

// The append form adds to what the buffer already holds.
TEST(AgentRequestLine, AppendKeepsExistingBytes) {
  std::string out = "prefix";
  AppendRequestLine(out, Log(404, "h", "/"));
  EXPECT_EQ(out, "prefix" + EncodeRequestLine(Log(404, "h", "/")));
}

// The agent reads back what the proxy writes, and refuses records of the wrong shape with the
// reason; members it does not know are skipped whatever they hold, a repeated one counts last, and
// one parser is reused across lines (nothing carries over).
TEST(AgentRequestLine, AgentDecodesRecordsAndNamesTheProblem) {
  struct Case {
    std::string name;
    std::string line;
    std::optional<std::string_view> problem;
    AgentRecord want;
  };
  const std::vector<Case> cases = {
      {"GET written by the proxy",
       EncodeRequestLine(Get("a<b", "/p?\xc3\xa9", "ua", "r\n", "https")),
       std::nullopt,
       {Command::kGet, true, 0, "a<b", "/p?\xc3\xa9", "ua", "r\n", "https"}},
      {"LOG written by the proxy",
       EncodeRequestLine(Log(-7, "h", "/x")),
       std::nullopt,
       {Command::kLog, true, -7, "h", "/x", "", "", "http"}},
      {"unknown and nested members skipped, null kept empty, last duplicate wins",
       R"(GET {"x":[{"host":1}],"host":"a","host":"b","y":{"z":[1.5,true]},"referer":null})",
       std::nullopt,
       {Command::kGet, false, 0, "b", "", "", "", ""}},
      {"split key and escapes",
       R"(LOG {"status_\u0063ode":200,"scheme":"h\u0074tp"})"
       "\n",
       std::nullopt,
       {Command::kLog, false, 200, "", "", "", "", "http"}},
      {"unknown command", R"(PUT {"host":"a"})", "unknown command", {}},
      {"array record", "GET [1]", "the record is not a JSON object", {}},
      {"null record", "LOG null", "the record is not a JSON object", {}},
      {"text for a boolean",
       R"(GET {"use_json":"yes"})",
       "a member of the record has the wrong type",
       {}},
      {"large status",
       R"(LOG {"status_code":18446744073709551615})",
       "a member of the record has the wrong type",
       {}},
      {"object for a text", R"(GET {"host":{}})", "a member of the record has the wrong type", {}},
      {"number for a text", R"(GET {"host":1})", "a member of the record has the wrong type", {}},
      {"not JSON", R"(GET {"host":)", "the record is not valid JSON", {}},
      {"two values", R"(GET {} {})", "the record is not valid JSON", {}},
  };
  RequestLineParser parser;
  AgentRecord record;
  for (const Case& c : cases) {
    const auto problem = parser.Parse(c.line, record);
    EXPECT_EQ(problem, c.problem) << c.name;
    if (problem || c.problem) continue;
    const AgentRecord& w = c.want;
    EXPECT_EQ(record.command, w.command) << c.name;
    EXPECT_EQ(record.useJson, w.useJson) << c.name;
    EXPECT_EQ(record.statusCode, w.statusCode) << c.name;
    EXPECT_EQ(std::vector<std::string>({record.host, record.requestUri, record.userAgent,
                                        record.referer, record.scheme}),
              std::vector<std::string>({w.host, w.requestUri, w.userAgent, w.referer, w.scheme}))
        << c.name;
  }
}

// The plain reading takes only the shape the proxy writes, with plain texts, and then reads what
// a JSON parser reads; every other text is left to the JSON parser, through RequestLineParser too.
TEST(AgentRequestLine, PlainReadingAgreesWithTheJsonParser) {
  const auto record = [](std::string_view head, std::string_view texts) {
    return std::string(head).append(texts);
  };
  const std::string texts =
      R"x(,"host":"h.test","request_uri":"/p?q=1 2","user_agent":"UA/1 (x; y)","referer":"",)x"
      R"x("scheme":"https"})x";
  struct Case {
    std::string name;
    std::string json;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"GET as written", record(R"({"use_json":true)", texts), true},
      {"GET with its line feed", record(R"({"use_json":true)", texts) + "\n", true},
      {"LOG as written", record(R"({"use_json":true,"status_code":200)", texts), true},
      {"use_json false, status 0", record(R"({"use_json":false,"status_code":0)", texts), true},
      {"18 digits", record(R"({"use_json":true,"status_code":999999999999999999)", texts), true},
      {"empty texts",
       R"({"use_json":true,"host":"","request_uri":"","user_agent":"","referer":"","scheme":""})",
       true},
      {"19 digits", record(R"({"use_json":true,"status_code":1000000000000000000)", texts), false},
      {"negative status", record(R"({"use_json":true,"status_code":-7)", texts), false},
      {"leading zero", record(R"({"use_json":true,"status_code":07)", texts), false},
      {"fraction", record(R"({"use_json":true,"status_code":1.5)", texts), false},
      {"exponent", record(R"({"use_json":true,"status_code":2e2)", texts), false},
      {"carriage return and line feed", record(R"({"use_json":true)", texts) + "\r\n", false},
      {"space after the record", record(R"({"use_json":true)", texts) + " ", false},
      {"bytes after the record", record(R"({"use_json":true)", texts) + "x", false},
      {"an escape",
       R"({"use_json":true,"host":"\u0041","request_uri":"","user_agent":"",)"
       R"("referer":"","scheme":""})",
       false},
      {"a byte over 0x7E",
       R"({"use_json":true,"host":"é","request_uri":"","user_agent":"",)"
       R"("referer":"","scheme":""})",
       false},
      {"a control byte",
       "{\"use_json\":true,\"host\":\"\x01\",\"request_uri\":\"\","
       "\"user_agent\":\"\",\"referer\":\"\",\"scheme\":\"\"}",
       false},
      {"members in another order",
       R"({"host":"h","use_json":true,"request_uri":"","user_agent":"","referer":"","scheme":""})",
       false},
      {"a member more", record(R"({"use_json":true,"x":1)", texts), false},
      {"scheme missing",
       R"({"use_json":true,"host":"","request_uri":"","user_agent":"","referer":""})", false},
      {"null referer",
       R"({"use_json":true,"host":"","request_uri":"","user_agent":"","referer":null,)"
       R"("scheme":""})",
       false},
      {"space after a colon", record(R"({"use_json": true)", texts), false},
      {"text not closed", R"({"use_json":true,"host":"h)", false},
  };
  RequestLineParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRecord plain;
    ASSERT_EQ(ReadPlainRecord(c.json, plain), c.plain);
    if (!c.plain) continue;
    // What a JSON parser reads from the same text.
    const json::object o = json::parse(c.json).as_object();
    EXPECT_EQ(plain.useJson, o.at("use_json").as_bool());
    EXPECT_EQ(plain.statusCode, o.contains("status_code") ? o.at("status_code").as_int64() : 0);
    EXPECT_EQ(
        std::vector<std::string>(
            {plain.host, plain.requestUri, plain.userAgent, plain.referer, plain.scheme}),
        std::vector<std::string>(
            {std::string(o.at("host").as_string()), std::string(o.at("request_uri").as_string()),
             std::string(o.at("user_agent").as_string()), std::string(o.at("referer").as_string()),
             std::string(o.at("scheme").as_string())}));
    // The request line parser reads the same, into a record that held another line before.
    AgentRecord viaParser;
    ASSERT_EQ(parser.Parse(R"(LOG {"use_json":false,"status_code":5,"host":"old"})", viaParser),
              std::nullopt);
    ASSERT_EQ(parser.Parse("GET " + c.json, viaParser), std::nullopt);
    EXPECT_EQ(viaParser.command, Command::kGet);
    EXPECT_EQ(
        std::tie(viaParser.useJson, viaParser.statusCode, viaParser.host, viaParser.requestUri,
                 viaParser.userAgent, viaParser.referer, viaParser.scheme),
        std::tie(plain.useJson, plain.statusCode, plain.host, plain.requestUri, plain.userAgent,
                 plain.referer, plain.scheme));
  }
}

// Random byte strings in every member: the line stays one line, is strict JSON (valid UTF-8
// included), carries each text after replacement, and decodes back through the answer decoder.
TEST(AgentRequestLine, RandomTextsGiveOneValidJsonLine) {
  const std::vector<std::string> fragments = {
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xF0\x9F\x98\x80",
      "\xED\xA0\x80",
      "\xC3",
      "\xE2\x82",
      "\xC3\xA9",
      "<",
      "&",
      "\\",
      "\"",
      "\n",
      "\r",
      "\x7f",
      "\xF4\x90\x80\x80",
      "\xE0\x80\xAF",
      "|",
      "\\ud800",
  };
  std::mt19937 rng(20240611);
  auto randomText = [&] {
    std::string s;
    const int len = std::uniform_int_distribution<int>(0, 24)(rng);
    for (int i = 0; i < len; ++i) {
      if (rng() % 3 == 0) {
        s += fragments[rng() % fragments.size()];
      } else {
        s += static_cast<char>(rng() % 256);
      }
    }
    return s;
  };
  const std::vector<std::string> keys = {"use_json",   "host",    "request_uri",
                                         "user_agent", "referer", "scheme"};
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const RedirectionRequest r =
        Get(randomText(), randomText(), randomText(), randomText(), randomText());
    const std::string line = EncodeRequestLine(r);
    SCOPED_TRACE(testing::Message() << "iteration " << iteration << ": " << line);

    ASSERT_EQ(line.rfind("GET {", 0), 0u);
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    for (const char c : {'<', '>', '&', '\r'}) ASSERT_EQ(line.find(c), std::string::npos);
    ASSERT_EQ(line.find("\xE2\x80\xA8"), std::string::npos);
    ASSERT_EQ(line.find("\xE2\x80\xA9"), std::string::npos);

    json::error_code ec;
    const json::value v = json::parse(std::string_view(line).substr(4), ec);
    ASSERT_FALSE(ec) << ec.message();
    const json::object& o = v.as_object();
    std::vector<std::string> seen;
    for (const auto& member : o) seen.emplace_back(member.key());
    ASSERT_EQ(seen, keys);
    EXPECT_EQ(o.at("use_json"), json::value(true));
    const std::string* texts[] = {&r.Host, &r.RequestURI, &r.UserAgent, &r.Referer, &r.Scheme};
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(std::string_view(o.at(keys[k + 1]).as_string()), ReferenceRepair(*texts[k]))
          << keys[k + 1];
    }

    // The escaped text read back by the answer decoder.
    const AgentResult viaEscapes = DecodeAnswerLine(R"({"location":)" + JsonString(r.Host) + "}\n");
    ASSERT_TRUE(viaEscapes.response) << viaEscapes.error.value_or("");
    EXPECT_EQ(viaEscapes.response->Location, ReferenceRepair(r.Host));

    // Raw bytes inside an answer string: everything but the quote, the backslash and controls.
    std::string raw;
    for (const char c : r.RequestURI) {
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) raw += c;
    }
    const AgentResult viaRaw = DecodeAnswerLine(R"({"location":")" + raw + "\"}\n");
    ASSERT_TRUE(viaRaw.response) << viaRaw.error.value_or("");
    EXPECT_EQ(viaRaw.response->Location, ReferenceRepair(raw));
  }
}

// ---- answer line ----

struct AnswerCase {
  const char* name;
  std::string line;
  std::optional<RedirectionResponse> record;  // when neither is set: no match
  std::optional<std::string> error;
};

AnswerCase Record(const char* name, std::string line, int64_t code, std::string location) {
  return {name, std::move(line), RedirectionResponse{code, std::move(location)}, std::nullopt};
}
AnswerCase NoMatch(const char* name, std::string line) {
  return {name, std::move(line), std::nullopt, std::nullopt};
}
AnswerCase Error(const char* name, std::string line, std::string error) {
  return {name, std::move(line), std::nullopt, std::move(error)};
}

void ExpectAnswers(const std::vector<AnswerCase>& cases) {
  for (const auto& c : cases) {
    const AgentResult got = DecodeAnswerLine(c.line);
    EXPECT_EQ(got.response, c.record) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

TEST(AgentAnswer, JsonForm) {
  ExpectAnswers({
      NoMatch("null", "null\n"),
      NoMatch("null among JSON white space", " \t null \r\n"),
      Record("redirect with another member",
             R"({"status_code":301,"location":"/new","rule":{"id":[1,2.5,null,"x"]}})"
             "\n",
             301, "/new"),
      Record("members in either order", R"( {"location":"/n","status_code":302} )", 302, "/n"),
      Record("410 only", "{\"status_code\":410}\n", 410, ""),
      Record("empty object is a record", "{}\n", 0, ""),
      Record("null members", R"({"status_code":null,"location":null})", 0, ""),
      Record("minus zero is an integer", R"({"status_code":-0})", 0, ""),
      Record("largest integer", R"({"status_code":9223372036854775807})", INT64_MAX, ""),
      Record("smallest integer", R"({"status_code":-9223372036854775808})", INT64_MIN, ""),
      Record("escapes in the location", R"({"location":"\/a\u00e9\ud83d\ude00\n"})", 0,
             "/a\xC3\xA9\xF0\x9F\x98\x80\n"),
      Record("invalid UTF-8 in the location", "{\"location\":\"/\xFF\xC3\xA9\xE2\x82\"}", 0,
             "/" + std::string(kFffd) + "\xC3\xA9" + std::string(kFffd) + std::string(kFffd)),
      Record("lone high surrogate escape", R"({"location":"\ud800x"})", 0,
             std::string(kFffd) + "x"),
      Record("lone low surrogate before a pair", R"({"location":"\uDC00\uD800\uDC00"})", 0,
             std::string(kFffd) + "\xF0\x90\x80\x80"),
      Record("high surrogate before another escape", R"({"location":"\ud800\u0041"})", 0,
             std::string(kFffd) + "A"),
      Record("escaped backslash is no escape", R"({"location":"\\ud800"})", 0, "\\ud800"),
      Record("invalid UTF-8 and odd values in a skipped member",
             "{\"x\\ud800\":[\"\xFF\",1e999,true,{}],\"status_code\":307}", 307, ""),
      Record(
          "deep nesting in a skipped member",
          "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"status_code\":308}\n",
          308, ""),
  });
}

// Which member sets a field: each key is matched exactly and failing that without regard to
// case, and the last member that maps to the field wins; a null member changes nothing.
TEST(AgentAnswer, JsonKeysAndDuplicates) {
  ExpectAnswers({
      Record("duplicate status code", R"({"status_code":301,"status_code":302})", 302, ""),
      Record("duplicate location", R"({"location":"/a","location":"/b"})", 0, "/b"),
      Record("keys in other cases", R"({"STATUS_CODE":307,"Location":"/c"})", 307, "/c"),
      Record("key with long s folds to s", "{\"\xC5\xBFtatus_code\":308}", 308, ""),
      Record("exact key after a folded one", R"({"Status_Code":302,"status_code":301})", 301, ""),
      Record("folded key after an exact one", R"({"status_code":301,"STATUS_code":303})", 303, ""),
      Record("later null keeps the earlier value", R"({"status_code":301,"status_code":null})", 301,
             ""),
      Record("similar keys are other members", R"({"status_code ":1,"statuscode":2,"loc":"x"})", 0,
             ""),
      Error("earlier member of the wrong type", R"({"status_code":"x","status_code":301})",
            R"(invalid reply from agent: {"status_code":"x","status_code":301})"),
  });
}

// Lines that are JSON but not an answer, or not JSON at all, go to the legacy reading with the
// line trimmed.
TEST(AgentAnswer, JsonThatDoesNotFitFallsToLegacy) {
  ExpectAnswers({
      Error("status code as a string", "{\"status_code\":\"301\",\"location\":\"/x\"}\n",
            R"(invalid reply from agent: {"status_code":"301","location":"/x"})"),
      Error("status code as a string, location with a bar",
            "{\"status_code\":\"301\",\"location\":\"/a|b\"}\n",
            R"(invalid reply from agent: parsing "{\"status_code\":\"301\",\"location\":\"/a": )"
            "invalid syntax"),
      Error("status code with a fraction", "{\"status_code\":301.0}\n",
            R"(invalid reply from agent: {"status_code":301.0})"),
      Error("status code with an exponent", R"({"status_code":3e2})",
            R"(invalid reply from agent: {"status_code":3e2})"),
      Error("status code past int64", R"({"status_code":9223372036854775808})",
            R"(invalid reply from agent: {"status_code":9223372036854775808})"),
      Error("status code below int64", R"({"status_code":-9223372036854775809})",
            R"(invalid reply from agent: {"status_code":-9223372036854775809})"),
      Error("status code true", R"({"status_code":true})",
            R"(invalid reply from agent: {"status_code":true})"),
      Error("status code in an array", R"({"status_code":[301]})",
            R"(invalid reply from agent: {"status_code":[301]})"),
      Error("location as a number", R"({"location":5})",
            R"(invalid reply from agent: {"location":5})"),
      Error("location as an object", R"({"location":{}})",
            R"(invalid reply from agent: {"location":{}})"),
      Error("bare number", "301\n", "invalid reply from agent: 301"),
      Error("boolean", "true\n", "invalid reply from agent: true"),
      Error("array", "[301,\"/x\"]\n", R"(invalid reply from agent: [301,"/x"])"),
      Error("JSON string holding a legacy answer", "\"301|/x\"\n",
            R"(invalid reply from agent: parsing "\"301": invalid syntax)"),
      Error("second value after the object", "{\"status_code\":301} {}\n",
            R"(invalid reply from agent: {"status_code":301} {})"),
      Error("null followed by text", "null x\n", "invalid reply from agent: null x"),
      Error("form feed is not JSON white space", "\fnull\n", "invalid reply from agent: null"),
      Error("trailing comma", R"({"status_code":301,})",
            R"(invalid reply from agent: {"status_code":301,})"),
      Error("raw control character in a string", "{\"location\":\"a\tb\"}",
            "invalid reply from agent: {\"location\":\"a\tb\"}"),
  });
}

TEST(AgentAnswer, LegacyForm) {
  ExpectAnswers({
      NoMatch("empty line", ""),
      NoMatch("line feed only", "\n"),
      NoMatch("blanks only", " \t\r\v\f \n"),
      NoMatch("Unicode blanks only", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85\n"),
      Record("code and location", "301|/new\n", 301, "/new"),
      Record("bare bar", "302|\n", 302, ""),
      Record("further bars stay in the location", "301|/a|b\n", 301, "/a|b"),
      Record("plus sign", "+301|/x\n", 301, "/x"),
      Record("minus sign", "-1|x", -1, "x"),
      Record("leading zeros", "00410|", 410, ""),
      Record("blank after the bar stays", "  301| /new \t\n", 301, " /new"),
      Record("Unicode blanks trimmed at both ends",
             "\xE2\x80\x83"
             "307|/u\xC2\xA0\n",
             307, "/u"),
      Record("smallest integer", "-9223372036854775808|x", INT64_MIN, "x"),
      Error("no bar", "  hello world \n", "invalid reply from agent: hello world"),
      Error("leading bar", "|x\n", R"(invalid reply from agent: parsing "": invalid syntax)"),
      Error("word as code", "abc|x\n",
            R"(invalid reply from agent: parsing "abc": invalid syntax)"),
      Error("blank before the bar", "301 |x\n",
            R"(invalid reply from agent: parsing "301 ": invalid syntax)"),
      Error("sign alone", "+|x", R"(invalid reply from agent: parsing "+": invalid syntax)"),
      Error("digit separators", "1_000|x",
            R"(invalid reply from agent: parsing "1_000": invalid syntax)"),
      Error("too large", "9223372036854775808|x",
            R"(invalid reply from agent: parsing "9223372036854775808": value out of range)"),
      Error("too small", "-9223372036854775809|x",
            R"(invalid reply from agent: parsing "-9223372036854775809": value out of range)"),
      Error("code quoted with escapes", "\"a\\b\x01\xFF\xC3\xA9\xC2\xA0|x",
            R"(invalid reply from agent: parsing "\"a\\b\x01\xff)"
            "\xC3\xA9"
            R"(\u00a0": invalid syntax)"),
  });
}

// parseResponse alone reads any line as legacy, JSON-looking or not.
TEST(AgentAnswer, ParseResponseIsLegacyOnly) {
  const AgentResult null = parseResponse("null\n");
  EXPECT_FALSE(null.response);
  EXPECT_EQ(null.error, "invalid reply from agent: null");
  const AgentResult record = parseResponse(" 301|/x\n");
  EXPECT_EQ(record.response, (RedirectionResponse{301, "/x"}));
  EXPECT_FALSE(record.error);
}

// Lines several times longer than a 4096-byte read buffer are decoded whole.
TEST(AgentAnswer, LongLines) {
  const std::string location = "/" + std::string(5 * 4096, 'a') + "\xE2\x82\xAC";
  ExpectAnswers({
      Record("JSON", R"({"status_code":301,"location":")" + location + "\"}\n", 301, location),
      Record("legacy", "302|" + location + "\n", 302, location),
      Error("JSON with a long skipped member and a bad type",
            R"({"x":")" + location + R"(","status_code":"1"})",
            R"(invalid reply from agent: {"x":")" + location + R"(","status_code":"1"})"),
  });
}

}  // namespace
}  // namespace tarnwell::protocol
