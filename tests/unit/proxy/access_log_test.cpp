// The access log's two line forms (fields, escaping of what clients send) and its file output
// through the log writer.

#include "proxy/access_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log_writer.h"
#include "log/logger.h"

namespace tarnwell::proxy {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// 2027-01-04 13:52:08.123 UTC.
std::chrono::system_clock::time_point Noon() {
  // 1799070728 is 20822 whole days and 49928 s, which is 13:52:08 on the date given. The added 123
  // ms show up in the JSON time as .123, while the text form is expected to stop at the second.
  return std::chrono::system_clock::from_time_t(1799070728) + milliseconds(123);
}

// Turns one record into one line of either form, in a time zone fixed before the first test, since
// the expected text line carries the offset +0000 and the JSON time +00:00.
class AccessLineTest : public testing::Test {
 protected:
  // Runs once, before the suite's first test. tzset makes the C library take up the new TZ, which
  // localtime_r is not bound to do by itself.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  static std::string Text(const AccessRecord& r) {
    std::string out;
    AppendAccessText(out, r);
    return out;
  }
  static std::string Json(const AccessRecord& r) {
    std::string out;
    AppendAccessJson(out, r);
    return out;
  }
};

// The record the other cases start from: they change a copy and leave the rest, so an expected
// line differs only where the case does. Times are in microseconds and come out as seconds with
// six decimals, so 1234 gives duration=0.001234.
AccessRecord Forwarded() {
  AccessRecord r;
  r.time = Noon();
  r.remoteAddr = "192.0.2.7:51234";
  r.method = "GET";
  r.target = "/a?b=1";
  r.proto = "HTTP/1.1";
  r.status = 200;
  r.bytesIn = 5;
  r.bytesOut = 512;
  r.userAgent = "curl/8.0";
  r.total = microseconds(1234);
  r.backendHead = microseconds(950);
  r.agent = microseconds(120);
  r.decision = "no-match";
  return r;
}

TEST_F(AccessLineTest, TextFormsOfEachKindOfRequest) {
  struct Case {
    const char* name;
    AccessRecord record;
    std::string line;
  };
  AccessRecord redirect = Forwarded();
  redirect.status = 301;
  // A negative value stands for no backend time: the expected line goes from duration straight to
  // agent, with no backend field.
  redirect.backendHead = std::chrono::nanoseconds(-1);
  redirect.decision = "match";
  redirect.location = "https://example.org/new";
  redirect.bytesIn = 0;
  redirect.bytesOut = 0;
  AccessRecord failed = Forwarded();
  failed.status = 502;
  failed.cause = "dial tcp 127.0.0.1:9: connect: connection refused";
  AccessRecord refused;  // the server answered before any handler: no decision, no timings
  refused.time = Noon();
  // The brackets go and the port moves to its own field: client ::1, port=40000. Method, target
  // and protocol are empty here, and the whole request line shrinks to one "-".
  refused.remoteAddr = "[::1]:40000";
  refused.status = 400;
  refused.bytesOut = 15;
  AccessRecord tunnel = Forwarded();
  tunnel.status = 101;
  tunnel.tunnel = true;
  tunnel.tunnelDuration = milliseconds(2500);
  tunnel.tunnelBytesIn = 10;
  tunnel.tunnelBytesOut = 20;
  const Case cases[] = {
      {"forwarded", Forwarded(),
       "192.0.2.7 - - [04/Jan/2027:13:52:08 +0000] \"GET /a?b=1 HTTP/1.1\" 200 512 \"-\" "
       "\"curl/8.0\" port=51234 in=5 duration=0.001234 backend=0.000950 agent=0.000120 "
       "decision=no-match\n"},
      {"redirect", redirect,
       "192.0.2.7 - - [04/Jan/2027:13:52:08 +0000] \"GET /a?b=1 HTTP/1.1\" 301 0 \"-\" "
       "\"curl/8.0\" port=51234 in=0 duration=0.001234 agent=0.000120 decision=match "
       "location=\"https://example.org/new\"\n"},
      {"backend failure", failed,
       "192.0.2.7 - - [04/Jan/2027:13:52:08 +0000] \"GET /a?b=1 HTTP/1.1\" 502 512 \"-\" "
       "\"curl/8.0\" port=51234 in=5 duration=0.001234 backend=0.000950 agent=0.000120 "
       "decision=no-match cause=\"dial tcp 127.0.0.1:9: connect: connection refused\"\n"},
      {"refused", refused,
       "::1 - - [04/Jan/2027:13:52:08 +0000] \"-\" 400 15 \"-\" \"-\" "
       "port=40000 in=0\n"},
      {"tunnel", tunnel,
       "192.0.2.7 - - [04/Jan/2027:13:52:08 +0000] \"GET /a?b=1 HTTP/1.1\" 101 512 \"-\" "
       "\"curl/8.0\" port=51234 in=5 duration=0.001234 backend=0.000950 agent=0.000120 "
       "decision=no-match ws_duration=2.500000 ws_in=10 ws_out=20\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.record), c.line) << c.name;
}

// What a client or the agent chose can neither end the line nor close a quoted field early: a
// forged second line or extra key=value stays inside its field.
TEST_F(AccessLineTest, ClientBytesCannotSplitOrForgeALine) {
  AccessRecord r = Forwarded();
  r.target = "/x\r\n1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 0";
  r.userAgent = "a\" decision=match \\ \x7f\xc3\xa9";
  r.referer = "\t";
  r.location = "/\n";
  const std::string text = Text(r);
  // find gives the first newline, so finding it at the last position shows both that the line ends
  // with one and that there is no other.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("\"GET /x\\x0D\\x0A1.2.3.4 - - [x] \\\"GET / HTTP/1.1\\\" 200 0 HTTP/1.1\""),
            std::string::npos)
      << text;
  // Escaping goes byte by byte: the two bytes of the UTF-8 letter become \xC3 and \xA9, the
  // backslash is doubled and the quote gets one before it.
  EXPECT_NE(text.find("\"a\\\" decision=match \\\\ \\x7F\\xC3\\xA9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"\\x09\""), std::string::npos) << text;
  EXPECT_NE(text.find("location=\"/\\x0A\""), std::string::npos) << text;
  // The only unescaped quotes are the fields' own: request line, referer, agent, location.
  std::size_t quotes = 0;
  // A quote after a backslash is taken as escaped. That holds here because none of the quoted
  // values ends in a backslash; four fields with two quotes make 8.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) ++quotes;
  EXPECT_EQ(quotes, 8u) << text;

  const std::string json = Json(r);
  EXPECT_EQ(json.find('\n'), json.size() - 1) << json;
  const boost::json::object o = boost::json::parse(json).as_object();
  EXPECT_EQ(o.at("target").as_string(), r.target);
  EXPECT_EQ(o.at("location").as_string(), "/\n");
  // The fourteen keys that the next test reads before cause and ws_out, plus location and the
  // referer, make 16: a value that broke out into a new key of its own would raise the count.
  EXPECT_EQ(o.size(), 16u) << json;
}

TEST_F(AccessLineTest, JsonCarriesTheSameFields) {
  AccessRecord r = Forwarded();
  r.status = 504;
  r.cause = "timeout awaiting response headers";
  // The ws_ fields follow from this flag and not from the status: the record says 504 and is still
  // expected to carry ws_out.
  r.tunnel = true;
  r.tunnelBytesOut = 7;
  const boost::json::object o = boost::json::parse(Json(r)).as_object();
  EXPECT_EQ(o.at("time").as_string(), "2027-01-04T13:52:08.123+00:00");
  EXPECT_EQ(o.at("client").as_string(), "192.0.2.7");
  EXPECT_EQ(o.at("client_port").as_int64(), 51234);
  EXPECT_EQ(o.at("method").as_string(), "GET");
  EXPECT_EQ(o.at("target").as_string(), "/a?b=1");
  EXPECT_EQ(o.at("protocol").as_string(), "HTTP/1.1");
  EXPECT_EQ(o.at("status").as_int64(), 504);
  EXPECT_EQ(o.at("bytes_in").as_int64(), 5);
  EXPECT_EQ(o.at("bytes_out").as_int64(), 512);
  EXPECT_EQ(o.at("user_agent").as_string(), "curl/8.0");
  EXPECT_DOUBLE_EQ(o.at("duration").as_double(), 0.001234);
  EXPECT_DOUBLE_EQ(o.at("backend").as_double(), 0.00095);
  EXPECT_DOUBLE_EQ(o.at("agent").as_double(), 0.00012);
  EXPECT_EQ(o.at("decision").as_string(), "no-match");
  EXPECT_EQ(o.at("cause").as_string(), "timeout awaiting response headers");
  EXPECT_EQ(o.at("ws_out").as_int64(), 7);
  EXPECT_FALSE(o.contains("location"));
}

TEST(AccessFormatTest, TextAndJsonOnly) {
  EXPECT_EQ(*ParseAccessFormat("text"), AccessFormat::kText);
  EXPECT_EQ(*ParseAccessFormat("json"), AccessFormat::kJson);
  // Neither another letter case nor a trailing space is forgiven, and the message quotes the input
  // so that the space can be seen.
  const auto bad = ParseAccessFormat("JSON ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "not a valid access log format: \"JSON \" (text or json)");
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file is opened for each batch: one moved away (rotated) is made anew by the next line, and
// the moved one keeps what was written before.
TEST(AccessLogFileTest, LinesGoToTheFileWhichMayBeMovedAway) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("access-log-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "access.log";
  AccessLog log({path.string(), AccessFormat::kText});
  AccessRecord r = Forwarded();
  log.Record(r);
  r.status = 404;
  log.Record(r);
  // Record hands the line to a writer's queue, so the file is complete only after the flush;
  // reading sooner could miss lines.
  ASSERT_TRUE(logging::Flush(std::chrono::seconds(5)));
  const std::string first = ReadAll(path);
  // The leading quote is the one that closes the request line, so the match is the status and the
  // byte count and not a number elsewhere.
  EXPECT_NE(first.find("\" 200 512 "), std::string::npos) << first;
  EXPECT_NE(first.find("\" 404 512 "), std::string::npos) << first;
  std::filesystem::rename(path, dir / "access.log.1");
  r.status = 410;
  log.Record(r);
  ASSERT_TRUE(logging::Flush(std::chrono::seconds(5)));
  const std::string second = ReadAll(path);
  EXPECT_NE(second.find("\" 410 512 "), std::string::npos) << second;
  EXPECT_EQ(second.find("\" 200 "), std::string::npos) << second;
  EXPECT_EQ(ReadAll(dir / "access.log.1"), first);
  EXPECT_EQ(log.Dropped(), 0u);
  std::filesystem::remove_all(dir);
}

// A full queue drops the line rather than wait, and counts it; the writer counts it too, among
// everything it dropped.
TEST(AccessLogFileTest, LinesThatFindTheQueueFullAreDroppedAndCounted) {
  struct Discard final : logging::Sink {
    std::optional<std::string> Write(std::string_view) override { return std::nullopt; }
  } reports;
  // Limits of 0 leave the queue no room, so the three records below are dropped without any need
  // to race the writer.
  logging::LogWriter full(reports, logging::WriterLimits{0, 0});
  AccessLog log({"stderr", AccessFormat::kText}, &full);
  for (int i = 0; i < 3; ++i) log.Record(Forwarded());
  EXPECT_EQ(log.Dropped(), 3u);
  EXPECT_EQ(full.Dropped(), 3u);
}

}  // namespace
}  // namespace tarnwell::proxy
