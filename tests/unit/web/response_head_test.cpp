// The backend client's rules for a response head, without a socket: where a head ends, how its
// framing fields are judged before the parser sees them, which responses have no body, and the
// length a client is told.

#include "web/client/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "web/client/backend_conn.h"

namespace tarnwell::web {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// As the exchange sets up the parser of each head.
void Prepare(ResponseParser& parser, bool head) {
  parser.header_limit(kBackendHeaderLimit);
  parser.body_limit(boost::none);
  if (head) parser.skip(true);
}

TEST(ResponseHeadTest, FramingOfEachHead) {
  constexpr int64_t kFailed = INT64_MIN;  // AnnouncedLength refuses the head
  struct Case {
    std::string name;
    std::string head;
    bool headRequest = false;
    error_code error;  // from PutHead; the rest is not looked at then
    bool untrusted = false;
    int64_t length = -1;  // AnnouncedLength
    bool chunked = false;
    bool keepAlive = true;
    bool bodyDone = false;  // nothing more to read after the head
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, {}, false, 5},
      {"zero length",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       false,
       {},
       false,
       0,
       false,
       true,
       true},
      // Equal values are one length (RFC 9110 section 8.6); differing ones are refused.
      {"repeated equal lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       false,
       {},
       false,
       5},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       false, http::error::multiple_content_length},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", false,
       http::error::bad_content_length},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       false, http::error::bad_content_length},
      {"length beyond int64",
       "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       false,
       {},
       false,
       kFailed},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       false,
       {},
       false,
       -1,
       true},
      // Either order: the transfer coding frames the body and the connection is not kept.
      {"chunked and length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       false,
       {},
       true,
       -1,
       true},
      {"length after chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\ncontent-length: 5\r\n\r\n",
       false,
       {},
       true,
       -1,
       true},
      {"to the connection's end",
       "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n",
       false,
       {},
       false,
       -1,
       false,
       false},
      {"asks for close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n",
       false,
       {},
       false,
       2,
       false,
       false},
      {"HTTP/1.0",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n",
       false,
       {},
       false,
       2,
       false,
       false},
      {"204 with a length",
       "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n",
       false,
       {},
       false,
       0,
       false,
       true,
       true},
      {"304 with a length",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
       false,
       {},
       false,
       0,
       false,
       true,
       true},
      {"interim",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       false,
       {},
       false,
       0,
       false,
       true,
       true},
      {"answer to HEAD keeps its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       true,
       {},
       false,
       10,
       false,
       true,
       true},
      {"not a status line", "HTTP/1.1 2xx OK\r\n\r\n", false, http::error::bad_status},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, http::error::bad_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseParser parser;
    Prepare(parser, c.headRequest);
    bool untrusted = false;
    const error_code ec = PutHead(parser, c.head, untrusted);
    EXPECT_EQ(ec, c.error) << ec.message();
    if (ec) continue;
    EXPECT_EQ(untrusted, c.untrusted);
    const Result<int64_t, TransportError> length = AnnouncedLength(parser);
    if (c.length == kFailed) {
      ASSERT_FALSE(length);
      EXPECT_EQ(length.error().kind, FailureKind::kMalformed);
      EXPECT_EQ(length.error().text, "malformed HTTP response: Content-Length out of range");
      continue;
    }
    ASSERT_TRUE(length) << length.error().text;
    EXPECT_EQ(*length, c.length);
    EXPECT_EQ(parser.chunked(), c.chunked);
    EXPECT_EQ(parser.keep_alive(), c.keepAlive);
    EXPECT_EQ(parser.is_done(), c.bodyDone);
  }
}

// A head that arrives in pieces is found exactly when its empty line is complete, wherever the
// pieces are cut, and bytes after it are not part of it.
TEST(ResponseHeadTest, HeadEndFoundAcrossPieces) {
  const std::string head = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
  const std::string bytes = head + "body\r\n\r\n";
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::size_t scanned = 0;
    std::size_t end = FindHeadEnd(std::string_view(bytes).substr(0, cut), scanned);
    if (cut < head.size()) {
      EXPECT_EQ(end, std::string_view::npos);
      end = FindHeadEnd(bytes, scanned);
    }
    EXPECT_EQ(end, head.size());
  }
  std::size_t scanned = 0;
  EXPECT_EQ(FindHeadEnd("HTTP/1.1 200 OK\r\n\n\r\n", scanned), std::string_view::npos);
}

TEST(ResponseHeadTest, WithoutContentLengthKeepsEverythingElse) {
  EXPECT_EQ(WithoutContentLength("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Content-Length: 1\r\n"
                                 "CONTENT-LENGTH:6\r\nTransfer-Encoding: chunked\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nX-Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST(ResponseHeadTest, NoBodyStatuses) {
  for (int status : {100, 101, 103, 199, 204, 304}) EXPECT_TRUE(HasNoBody(status)) << status;
  for (int status : {200, 201, 205, 206, 300, 302, 404, 500})
    EXPECT_FALSE(HasNoBody(status)) << status;
}

TEST(ResponseHeadTest, TrailerNamesOnceEachInOrder) {
  Headers h;
  h.Add("Trailer", "Expires, x-sum");
  h.Add("Trailer", "X-Sum,  Digest ,expires");
  h.Add("Trailer", "");
  EXPECT_EQ(DistinctTrailerNames(h), (std::vector<std::string>{"Expires", "x-sum", "Digest"}));
  EXPECT_TRUE(DistinctTrailerNames(Headers{}).empty());
}

}  // namespace
}  // namespace tarnwell::web
