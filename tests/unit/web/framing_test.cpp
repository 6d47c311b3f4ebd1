// The server's verdict on a request head: the framing rules against request smuggling
// (Content-Length and Transfer-Encoding), obs-fold, Host, the target and Expect. Each head goes
// through the server's parser and its checks, without a socket, in the order the connection loop
// applies them.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "web/server/request_framing.h"
#include "web/server/request_parser.h"
#include "web/server/server.h"

namespace tarnwell::web {
namespace {

// Runs raw request heads through the server's parsing steps and compares the answer with a table.
// Judge chains the parser, the FoldDetector and CheckRequestHead; the first step that objects
// decides, and its status and text become a Verdict. The big table checks that chain as a whole,
// including which refusal wins when a head breaks several rules. The second test drives
// FoldDetector alone, because its state has to survive any split of the input.
struct Verdict {
  int status = 0;  // 0: a handler gets the request
  // Compared in full along with the status, so two 400 answers with different reasons count as
  // different verdicts.
  std::string body;
  bool operator==(const Verdict&) const = default;
};

// Found by gtest through the namespace of Verdict and used when a comparison fails. The quotes
// keep an empty body visible, as in 0 "".
std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << v.status << " \"" << v.body << "\"";
}

// The connection loop's steps on one complete head: parse (a parse failure is 400, a head or
// field over its limit 431), the fold check on the bytes the parser took, then the head checks.
Verdict Judge(const std::string& raw) {
  // Nothing else in Judge writes the method, target or fields, so CheckRequestHead further down
  // judges exactly what the parser stored here.
  Request req;
  // The limit comes from default ServerOptions, so a change of that default can change the verdict
  // of the rows about size.
  RequestParser parser(req, ServerOptions{}.maxHeaderBytes);
  boost::system::error_code ec;
  // The count returned may be smaller than the input, since some rows carry body bytes behind the
  // empty line.
  const std::size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  // Has to come before the general test: header_limit is an error like the others and would
  // otherwise be answered with 400.
  if (ec == boost::beast::http::error::header_limit)
    return {431, "431 Request Header Fields Too Large"};
  if (ec) return {400, "400 Bad Request"};
  // Guards against a row that lacks its final empty line. It is an EXPECT because gtest's fatal
  // assertions need a function returning void.
  EXPECT_TRUE(parser.is_header_done()) << "the head in the table is incomplete: " << raw;
  FoldDetector folds;
  // Stops at the bytes the parser took, so whatever it left unread is not searched for header
  // lines.
  folds.Scan(std::string_view(raw).substr(0, used));
  // Decided before the head checks, so a Transfer-Encoding continued on a second line ends as a
  // plain 400 and not as the 501 for an unsupported coding.
  if (folds.Folded()) return {400, "400 Bad Request"};
  // Version() holds both digits in one number: 11 gives major 1 and minor 1, 10 gives 1 and 0.
  // Both must be set before CheckRequestHead, whose verdicts depend on them: without Host,
  // HTTP/1.1 is refused and HTTP/1.0 passes.
  req.protoMajor = parser.Version() / 10;
  req.protoMinor = parser.Version() % 10;
  std::optional<URL> url;
  const Refusal refusal = CheckRequestHead(req, url);
  // A head that passes must also have filled url, which holds for "OPTIONS *" as well. The verdict
  // alone would not show a missing one.
  if (refusal.status == 0) EXPECT_TRUE(url.has_value()) << raw;
  return {refusal.status, std::string(refusal.body)};
}

// Full equality also pins the order of the checks. A head with an unknown coding and two Host
// fields breaks two rules and must get the 501 of the coding, not the 400 about Host.
TEST(RequestFramingTest, VerdictOnEachHead) {
  const Verdict ok{0, ""};
  // The same text as both 400 returns in Judge, so a row wanting it does not tell a parser error
  // from a fold.
  const Verdict parseError{400, "400 Bad Request"};
  const Verdict badTarget{400, "400 Bad Request: invalid request target"};
  // Wanted for CONNECT in authority, origin and absolute form alike. Only the target with an inner
  // space ends earlier, as a plain 400, and lower-case "connect" is judged by its target like any
  // other method.
  const Verdict connect{405, "405 Method Not Allowed"};
  // The slash counts too: this is kMaxTarget + 1 bytes, the shortest target that must get 414.
  const std::string longTarget = "/" + std::string(kMaxTarget, 'a');
  // Exactly kMaxTarget bytes with the slash, the longest target that must pass.
  const std::string maxTarget = "/" + std::string(kMaxTarget - 1, 'a');
  // Must stay large enough to end in 431; a value within the limits would let the row pass as an
  // ordinary header.
  const std::string bigValue(70000, 'v');
  struct Case {
    // Printed on a mismatch to identify the row.
    std::string name;
    // The bytes as they arrive, CRLFs included. A body behind the empty line does not influence
    // the verdict.
    std::string head;
    Verdict want;
  };
  // The Content-Length rows put the border between 18 and 19 digits: 100000000000000000 passes and
  // 1000000000000000000 is refused, although an int64 could hold it. Repeated lengths are refused
  // either way, but with different texts: 5 and 5 get the "multiple" reason, 5 and 6 the plain
  // 400.
  const std::vector<Case> cases = {
      // Body framing.
      {"no body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", ok},
      {"Content-Length 0", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", ok},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", ok},
      {"chunked in capitals", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
       ok},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       parseError},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       parseError},
      {"Transfer-Encoding on HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       {400, "400 Bad Request: Transfer-Encoding on HTTP/1.0"}},
      {"two Transfer-Encoding fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       parseError},
      {"a coding, then chunked in a second field",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       {400, "400 Bad Request: too many transfer encodings"}},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       {501, "Unsupported transfer encoding"}},
      {"a coding before chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       {501, "Unsupported transfer encoding"}},
      {"an unknown coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       {501, "Unsupported transfer encoding"}},
      {"two equal Content-Length fields",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       {400, "400 Bad Request: multiple Content-Length headers"}},
      {"two different Content-Length fields",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       parseError},
      {"Content-Length list",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\nhello",
       {400, "400 Bad Request: bad Content-Length"}},
      {"signed Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\nhello",
       parseError},
      {"hex Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\nhello",
       parseError},
      {"empty Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n",
       parseError},
      {"Content-Length of 19 digits",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000000000\r\n\r\n",
       {400, "400 Bad Request: bad Content-Length"}},
      {"Content-Length of 18 digits",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000000000000\r\n\r\n", ok},
      // Folded header lines.
      {"obs-fold with a space", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n",
       parseError},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n", parseError},
      {"obs-fold continuing Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n chunked\r\n\r\n", parseError},
      {"spaces inside a value are no fold",
       "GET / HTTP/1.1\r\nHost: a\r\nX-A: one  two\t three\r\n\r\n", ok},
      // Host.
      {"HTTP/1.1 without Host",
       "GET / HTTP/1.1\r\n\r\n",
       {400, "400 Bad Request: missing required Host header"}},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", ok},
      {"two Host fields",
       "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
       {400, "400 Bad Request: too many Host headers"}},
      {"Host with a port", "GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", ok},
      {"Host of an IPv6 address", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ok},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ok},
      {"Host with a slash",
       "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
       {400, "400 Bad Request: malformed Host header"}},
      {"Host with user info",
       "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n",
       {400, "400 Bad Request: malformed Host header"}},
      {"Host with an inner space",
       "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       {400, "400 Bad Request: malformed Host header"}},
      {"Host with a backslash",
       "GET / HTTP/1.1\r\nHost: a\\b\r\n\r\n",
       {400, "400 Bad Request: malformed Host header"}},
      {"Host with a query",
       "GET / HTTP/1.1\r\nHost: a?b\r\n\r\n",
       {400, "400 Bad Request: malformed Host header"}},
      // The framing is judged before Host.
      {"Content-Length beside an unknown coding, and no Host",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: gzip\r\n\r\n", parseError},
      {"unknown coding and two Host fields",
       "POST / HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n",
       {501, "Unsupported transfer encoding"}},
      // The target.
      {"absolute form", "GET http://a.example/x?y HTTP/1.1\r\nHost: a.example\r\n\r\n", ok},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"target of the longest length", "GET " + maxTarget + " HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"target one byte too long",
       "GET " + longTarget + " HTTP/1.1\r\nHost: a\r\n\r\n",
       {414, "414 Request URI Too Long"}},
      {"relative target",
       "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n",
       {400, "400 Bad Request: invalid request target"}},
      // Each form only with the methods it belongs to; CONNECT is no reverse proxy's business.
      {"authority form for GET", "GET internal.example:8080 HTTP/1.1\r\nHost: a\r\n\r\n",
       badTarget},
      {"authority form for OPTIONS", "OPTIONS a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n",
       badTarget},
      {"authority form of an IPv6 address", "GET [::1]:80 HTTP/1.1\r\nHost: a\r\n\r\n", badTarget},
      {"CONNECT in authority form", "CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n", connect},
      {"CONNECT in origin form", "CONNECT / HTTP/1.1\r\nHost: a\r\n\r\n", connect},
      {"CONNECT in absolute form", "CONNECT http://a.example/ HTTP/1.1\r\nHost: a\r\n\r\n",
       connect},
      {"CONNECT with a malformed target", "CONNECT a b HTTP/1.1\r\nHost: a\r\n\r\n", parseError},
      {"a lower-case connect is another method",
       "connect a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n", badTarget},
      {"asterisk form for GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", badTarget},
      {"asterisk form for HEAD", "HEAD * HTTP/1.1\r\nHost: a\r\n\r\n", badTarget},
      {"origin form for OPTIONS", "OPTIONS /x HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"absolute form without a path", "GET http://a.example HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"absolute form of another scheme", "GET https://a.example/ HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"absolute form for OPTIONS", "OPTIONS http://a.example/ HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"absolute form without a host", "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", badTarget},
      {"absolute form without an authority", "GET http:/x HTTP/1.1\r\nHost: a\r\n\r\n", badTarget},
      {"absolute form with user information",
       "GET http://u:pw@a.example/x HTTP/1.1\r\nHost: a\r\n\r\n", badTarget},
      {"opaque target", "GET http:x HTTP/1.1\r\nHost: a\r\n\r\n", badTarget},
      // Expect.
      {"Expect 100-continue",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", ok},
      {"another expectation",
       "GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n",
       {417, "417 Expectation Failed"}},
      // Sizes.
      {"a field value over what a field can hold",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + bigValue + "\r\n\r\n",
       {431, "431 Request Header Fields Too Large"}},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
  for (const Case& c : cases) EXPECT_EQ(Judge(c.head), c.want) << c.name;
}

// A fold is found wherever the parser's takes split the bytes, the line feed ending one take
// included.
TEST(RequestFramingTest, FoldFoundAcrossTakes) {
  // The request line fills bytes 0 to 15 and "X-A: one" bytes 16 to 23, so the line feed before
  // the fold is byte 25 and the space that makes it a fold is byte 26.
  const std::string head = "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n";
  // Cut 26 is the hard one: the first take ends with the line feed and the second starts with the
  // space. Cuts 0 and 34 hand over an empty take, which must neither lose nor invent a fold.
  for (std::size_t cut = 0; cut <= head.size(); ++cut) {
    // A fresh detector for each cut, since one that has seen a fold would make the later cuts
    // pass.
    FoldDetector d;
    d.Scan(std::string_view(head).substr(0, cut));
    d.Scan(std::string_view(head).substr(cut));
    EXPECT_TRUE(d.Folded()) << "cut at " << cut;
  }
  // The counterpart: the first take again ends with a line feed, but the next starts with a
  // letter, so remembering the line feed alone must not count as a fold.
  FoldDetector clean;
  clean.Scan("GET / HTTP/1.1\r\nX-A: one\r\n");
  clean.Scan("X-B: two\r\n\r\n");
  EXPECT_FALSE(clean.Folded());
}

}  // namespace
}  // namespace tarnwell::web
