// The request head the backend client writes: what it takes from the client, what it frames
// itself, and what it adds.

#include "web/client/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::web {
namespace {

// Compares the exact bytes of the head written for the backend, and checks which requests count as
// repeatable. Request builds the input with a fixed target and address, and the tests hand it to
// BuildRequestHead or IsIdempotent. No connection is involved, so the result depends on the
// arguments alone.
OutgoingRequest Request(std::string method, std::vector<std::pair<std::string, std::string>> fields,
                        int64_t contentLength = 0) {
  OutgoingRequest r;
  r.method = std::move(method);
  // Not what the request line shows: BuildRequestHead takes the target as its own argument, and
  // the row passing "/p" expects "/p".
  r.target = "/a%2Fb?x=1";
  // Appears in the Host line as long as host is empty.
  r.address = "10.0.0.1:8080";
  // Add keeps repeated names apart, which the row with two Connection fields needs.
  for (const auto& [name, value] : fields) r.header.Add(name, value);
  // 5 yields "Content-Length: 5", -1 yields chunked, and 0 on a GET yields no framing field.
  r.contentLength = contentLength;
  return r;
}

TEST(RequestHeadTest, HeadOfEachRequest) {
  struct Case {
    std::string name;
    OutgoingRequest req;
    std::string target;
    bool gzip = false;
    // Empty means that no Proxy-Authorization line is added.
    std::string proxyAuthorization;
    std::string want;
  };
  OutgoingRequest withHost = Request("POST", {{"User-Agent", "curl"}}, 5);
  withHost.host = "example.com";
  // In the hostile row, names with a space or CRLF lose their whole field, while CR, LF and NUL in
  // a value each become a space. The explicit 16 is needed because the NUL would otherwise end the
  // literal early. A Connection field listing close in any case is dropped entirely, keep-alive
  // included; the separate Upgrade field stays.
  const std::vector<Case> cases = {
      {"bare GET", Request("GET", {}), "/a%2Fb?x=1", false, "",
       "GET /a%2Fb?x=1 HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nUser-Agent: tarnwell-proxy\r\n\r\n"},
      {"the client's Host, User-Agent and length", withHost, "/p", true, "",
       "POST /p HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl\r\nAccept-Encoding: gzip\r\n"
       "Content-Length: 5\r\n\r\n"},
      {"framing and Host are ours",
       Request("POST",
               {{"Host", "evil"},
                {"Content-Length", "3"},
                {"transfer-encoding", "chunked"},
                {"X-A", "1"}},
               -1),
       "/", false, "",
       "POST / HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nX-A: 1\r\nUser-Agent: tarnwell-proxy\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"Connection close is the pool's",
       Request("GET", {{"Connection", "keep-alive, Close"}, {"Connection", "Upgrade"}}), "/", false,
       "",
       "GET / HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nConnection: Upgrade\r\nUser-Agent: "
       "tarnwell-proxy\r\n\r\n"},
      {"hostile names and values",
       Request("GET", {{"Bad Name", "x"},
                       {"X-Split\r\nY", "z"},
                       {"X-V", std::string("a\r\nInjected: 1\0b", 16)}}),
       "/", false, "",
       std::string("GET / HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nX-V: a  Injected: 1 b\r\n"
                   "User-Agent: tarnwell-proxy\r\n\r\n")},
      {"through a proxy", Request("GET", {}), "http://10.0.0.1:8080/", false, "Basic dTpw",
       "GET http://10.0.0.1:8080/ HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nUser-Agent: tarnwell-proxy\r\n"
       "Proxy-Authorization: Basic dTpw\r\n\r\n"},
      {"the client's own proxy credentials win",
       Request("GET", {{"Proxy-Authorization", "Basic eDp5"}}), "http://10.0.0.1:8080/", false,
       "Basic dTpw",
       "GET http://10.0.0.1:8080/ HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nProxy-Authorization: Basic "
       "eDp5\r\nUser-Agent: tarnwell-proxy\r\n\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildRequestHead(c.req, c.target, "tarnwell-proxy", c.gzip, c.proxyAuthorization),
              c.want)
        << c.name;
  // With an empty default agent and none from the client, the User-Agent line is left out
  // altogether.
  EXPECT_EQ(BuildRequestHead(Request("GET", {}), "/", "", false, ""),
            "GET / HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n\r\n");
}

TEST(RequestHeadTest, WhichRequestsMayGoTwice) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    bool idempotent;
  };
  // A key field makes even a POST repeatable, under either of the two names. Without one the
  // method decides, and "get" is not GET.
  const std::vector<Case> cases = {
      {"GET", {}, true},
      {"HEAD", {}, true},
      {"OPTIONS", {}, true},
      {"TRACE", {}, true},
      {"POST", {}, false},
      {"PATCH", {}, false},
      {"get", {}, false},  // methods are case-sensitive
      {"POST", {{"Idempotency-Key", "k1"}}, true},
      {"POST", {{"x-idempotency-key", "k1"}}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsIdempotent(Request(c.method, c.fields)), c.idempotent) << c.method;
}

}  // namespace
}  // namespace tarnwell::web
