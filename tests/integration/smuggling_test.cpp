// Request framings a smuggling attempt would use, sent as raw bytes to the real tarnwell-proxy and,
// side by side, to a plain nginx reverse proxy, each in front of its own recording backend. The
// proxy's answers are checked; nginx's are printed next to them for comparison only.

#include <gtest/gtest.h>

#include <cstdio>

#include "support/nginx.h"
#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct Outcome {
  int status = 0;  // 0: no answer (time out or reset)
  bool closed = false;
  int newConnections = 0;  // what the backend behind saw meanwhile
  std::vector<std::string> newRequests;
  std::string raw;
};

// Sends `bytes` on a new connection to `port` and reads one answer; `behind` is the backend of
// that proxy.
Outcome Send(int port, const std::string& bytes, RecordingBackend& behind,
             std::chrono::milliseconds limit) {
  const int connectionsBefore = behind.Connections();
  const std::size_t requestsBefore = behind.Requests().size();
  Outcome o;
  const int fd = Connect(port);
  if (fd < 0) return o;
  SendAll(fd, bytes);
  const Response r = ReadResponse(fd, false, limit);
  close(fd);
  o.status = r.status;
  o.closed = r.closed;
  o.raw = r.raw;
  o.newConnections = behind.Connections() - connectionsBefore;
  const auto requests = behind.Requests();
  o.newRequests.assign(requests.begin() + static_cast<std::ptrdiff_t>(requestsBefore),
                       requests.end());
  return o;
}

std::string Post(const std::string& headers, const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
}

class SmugglingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx.Up()) << "nginx did not start";
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  port: " + std::to_string(port) + "\n  threads: 1\n");
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }

  static std::string Ok() { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"; }

  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  RecordingBackend backend{[](const std::string&) { return Ok(); }};
  RecordingBackend nginxBackend{[](const std::string&) { return Ok(); }};
  Nginx nginx{"    location / {\n      proxy_pass http://127.0.0.1:" +
              std::to_string(nginxBackend.port) + ";\n      proxy_http_version 1.1;\n    }\n"};
  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;
};

// Malformed and ambiguous framings. A bad header block is refused by the server itself: an error,
// the connection closed, no backend connection and no word to the agent. A bad chunked body can
// only show once the request runs: it fails with an error that is reported, and the backend never
// gets a complete request. Two framings are sound and forwarded under our own framing.
TEST_F(SmugglingTest, MalformedFramingNeverReachesTheBackend) {
  enum Expect {
    kRefused,     // by the server, before any handler
    kBodyFailed,  // an error answer and report; no complete request at the backend
    kForwarded,   // the backend gets exactly `forwarded` after its head
  };
  struct Case {
    std::string name, request;
    Expect expect;
    std::string forwarded;
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string manyLines;
  for (int i = 0; manyLines.size() < (2u << 20); ++i)
    manyLines += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::vector<Case> cases = {
      {"obs-fold SP", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n", kRefused},
      {"obs-fold HTAB", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\tb\r\n\r\n", kRefused},
      {"obs-fold TE", Post("Transfer-Encoding:\r\n chunked\r\n", "0\r\n\r\n" + smuggled), kRefused},
      {"obs-fold CL", Post("Content-Length: 0\r\n 5\r\n", smuggled), kRefused},
      {"bare LF", "GET / HTTP/1.1\nHost: h\n\n", kRefused},
      {"bare LF in field", "GET / HTTP/1.1\r\nHost: h\nX-A: a\r\n\r\n", kRefused},
      {"bare CR", "GET / HTTP/1.1\r\nHost: h\rX-A: a\r\n\r\n", kRefused},
      {"NUL in value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n"s, kRefused},
      {"NUL in target", "GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n"s, kRefused},
      {"0x01 in name", "GET / HTTP/1.1\r\nHost: h\r\nX-\x01: a\r\n\r\n", kRefused},
      {"0x01 in value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01z\r\n\r\n", kRefused},
      {"0x7f in name", "GET / HTTP/1.1\r\nHost: h\r\nX-\x7f: a\r\n\r\n", kRefused},
      {"0x7f in value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x7fz\r\n\r\n", kRefused},
      {"space before colon", Post("Content-Length : 5\r\n", smuggled), kRefused},
      {"tab before colon", Post("Transfer-Encoding\t: chunked\r\n", "0\r\n\r\n"), kRefused},
      {"bad name chars", "GET / HTTP/1.1\r\nHost: h\r\nX[A]: a\r\n\r\n", kRefused},
      {"2 MiB header block", "GET / HTTP/1.1\r\nHost: h\r\n" + manyLines + "\r\n", kRefused},
      {"cl negative", Post("Content-Length: -5\r\n", smuggled), kRefused},
      {"cl plus, smuggled body",
       Post("Content-Length: +" + std::to_string(smuggled.size()) + "\r\n", smuggled), kRefused},
      {"two spaces in request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", kRefused},
      {"lowercase version", "GET / http/1.1\r\nHost: h\r\n\r\n", kRefused},
      {"chunk size overflow", Post(chunked, "ffffffffffffffffff1\r\nabc\r\n0\r\n\r\n" + smuggled),
       kBodyFailed},
      {"chunk ext 2 MiB",
       Post(chunked, "3;" + std::string(2 << 20, 'e') + "\r\nabc\r\n0\r\n\r\n" + smuggled),
       kBodyFailed},
      {"chunk ext 1 MiB", Post(chunked, "3;" + std::string(1 << 20, 'e') + "\r\nabc\r\n0\r\n\r\n"),
       kForwarded, "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"cl leading zeros", Post("Content-Length: 005\r\n", "hello"), kForwarded,
       "Content-Length: 5\r\n\r\nhello"},
  };
  // The descriptors and memory the proxy holds at rest, once its pools have what sequential
  // requests need.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(Send(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", backend, 10s).status, 200);
  const ResourceUse base = AtRest(*proc);

  std::printf("%-28s %-12s %-12s %s\n", "case", "proxy", "nginx", "nginx forwarded");
  for (const Case& c : cases) {
    const std::size_t linesBefore = agent.Lines().size();
    const Outcome p = Send(port, c.request, backend, 10s);
    const Outcome n = Send(nginx.port, c.request, nginxBackend, 5s);
    auto answer = [](const Outcome& o) {
      return o.status == 0 ? std::string("none")
                           : std::to_string(o.status) + (o.closed ? " closed" : "");
    };
    std::printf("%-28s %-12s %-12s %s\n", c.name.c_str(), answer(p).c_str(), answer(n).c_str(),
                !n.newRequests.empty() ? "request"
                : n.newConnections > 0 ? "connection"
                                       : "no");

    const std::string what = c.name + "\n" + p.raw.substr(0, 300);
    for (const auto& r : p.newRequests)
      EXPECT_EQ(r.find("/smuggled"), std::string::npos) << c.name << ": smuggled\n" << r;
    if (c.expect == kForwarded) {
      EXPECT_EQ(p.status, 200) << what;
      ASSERT_EQ(p.newRequests.size(), 1u) << what;
      EXPECT_TRUE(p.newRequests[0].ends_with("\r\n" + c.forwarded)) << p.newRequests[0];
      continue;
    }
    EXPECT_GE(p.status, 400) << what;
    EXPECT_TRUE(p.closed) << what;
    EXPECT_TRUE(p.newRequests.empty()) << what;
    if (c.expect == kRefused) {
      EXPECT_EQ(p.newConnections, 0) << what;
      EXPECT_EQ(agent.Lines().size(), linesBefore) << c.name << ": the agent heard of it";
    } else {
      EXPECT_TRUE(agent.WaitReport(linesBefore, p.status)) << c.name << ": no report of the error";
    }
  }
  EXPECT_EQ(ResourcesNotBack(*proc, base), "");
}

// Request targets in the forms their methods allow. The authority form would put its host in
// place of the client's Host (and past the rules on it), and a tunnel is not a reverse proxy's to
// open: both are refused by the server like any malformed head, before the agent hears of them.
// "*" goes on only for OPTIONS; the absolute form goes on in origin form, its host as Host.
TEST_F(SmugglingTest, TargetFormsFollowTheMethod) {
  struct Case {
    std::string request;
    int status;
    // What the backend gets, when it gets the request: the request line and the Host.
    std::string forwardedLine, forwardedHost;
  };
  const std::string host = " HTTP/1.1\r\nHost: public.example\r\n\r\n";
  const std::vector<Case> cases = {
      {"GET internal.example:8080" + host, 400},
      {"POST internal.example:8080 HTTP/1.1\r\nHost: public.example\r\nContent-Length: "
       "0\r\n\r\n",
       400},
      {"OPTIONS internal.example:8080" + host, 400},
      {"GET [::1]:8080" + host, 400},
      {"CONNECT internal.example:443" + host, 405},
      {"CONNECT /" + host, 405},
      {"GET *" + host, 400},
      {"DELETE *" + host, 400},
      {"GET http:///p" + host, 400},
      {"GET http://user@internal.example/p" + host, 400},
      {"GET http:internal.example" + host, 400},
      {"OPTIONS *" + host, 200, "OPTIONS * HTTP/1.1", "public.example"},
      {"GET http://abs.example/p?q" + host, 200, "GET /p?q HTTP/1.1", "abs.example"},
      {"GET http://abs.example:8080" + host, 200, "GET / HTTP/1.1", "abs.example:8080"},
  };
  std::printf("%-44s %-8s %s\n", "request line", "proxy", "nginx");
  for (const Case& c : cases) {
    const std::string line = c.request.substr(0, c.request.find('\r'));
    const std::size_t linesBefore = agent.Lines().size();
    const Outcome p = Send(port, c.request, backend, 10s);
    const Outcome n = Send(nginx.port, c.request, nginxBackend, 5s);
    std::printf("%-44s %-8d %d\n", line.c_str(), p.status, n.status);
    const std::string what = line + "\n" + p.raw.substr(0, 300);
    EXPECT_EQ(p.status, c.status) << what;
    if (c.forwardedLine.empty()) {
      EXPECT_TRUE(p.closed) << what;
      EXPECT_EQ(p.newConnections, 0) << what;
      EXPECT_EQ(agent.Lines().size(), linesBefore) << line << ": the agent heard of it";
      continue;
    }
    ASSERT_EQ(p.newRequests.size(), 1u) << what;
    const std::string& b = p.newRequests[0];
    EXPECT_TRUE(b.starts_with(c.forwardedLine + "\r\nHost: " + c.forwardedHost + "\r\n"))
        << line << "\n"
        << b;
    EXPECT_EQ(HeaderValue(b, "X-Forwarded-Host"), c.forwardedHost) << line << "\n" << b;
    EXPECT_TRUE(agent.WaitReport(linesBefore, 200)) << line << ": no report";
  }
}

}  // namespace
}  // namespace tarnwell::testing
