// The real tarnwell-proxy between a scripted agent on a Unix socket and a backend that records
// the exact bytes it receives.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <sstream>

#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

std::string Ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

class ProxyTest : public ::testing::Test {
 protected:
  // Starts the proxy; `yaml` adds settings, `agentYaml` settings of the agent section. Fails
  // the test when it does not listen.
  void Start(const std::string& yaml = "", const std::string& agentYaml = "",
             std::vector<std::string> args = {}) {
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     agentYaml + "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  port: " + std::to_string(port) + "\n  expose:\n    name: web1\n" +
                     yaml);
    proc.emplace(home, std::move(args));
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }

  std::mutex mu;  // guards the scripts; first so that it outlives the peers' threads
  // While set, the agent holds its answers to LOG lines (5 s at most); counts those answered.
  std::atomic<bool> holdReports{false};
  std::atomic<int> reportsAnswered{0};
  // Agent answers by request line; the LOG lines get "null".
  std::function<std::string(const std::string&)> answer = [](const std::string&) {
    return std::string("null");
  };
  ScriptedAgent agent{false, [this](const std::string& line, int) {
                        if (line.rfind("LOG ", 0) == 0) {
                          for (int i = 0; i < 500 && holdReports; ++i)
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                          ++reportsAnswered;
                          return AgentAction{"null\n"};
                        }
                        std::lock_guard lock(mu);
                        return AgentAction{answer(line) + "\n"};
                      }};
  std::function<std::string(const std::string&)> respond = [](const std::string&) {
    return Ok("hello");
  };
  RecordingBackend backend{[this](const std::string& req) {
    std::lock_guard lock(mu);
    return respond(req);
  }};
  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;

  void SetAnswer(std::string a) {
    std::lock_guard lock(mu);
    answer = [a](const std::string&) { return a; };
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (auto& l : agent.Lines())
      if (l.rfind("LOG ", 0) == 0) out.push_back(l);
    return out;
  }
  // The LOG line follows the response: wait until every GET line has its LOG line.
  std::string LastLog() {
    std::vector<std::string> logs;
    for (int i = 0; i < 300; ++i) {
      logs = LogLines();
      const auto all = agent.Lines();
      if (logs.size() >= all.size() - logs.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return logs.empty() ? "" : logs.back();
  }
};

// A forwarded request: the GET and LOG lines, the forwarding headers the backend sees, Via both
// ways.
TEST_F(ProxyTest, ForwardedRequestCarriesForwardingHeadersAndIsReported) {
  Start();
  const Response r =
      Exchange(port,
               "GET /path?q=a%20b HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: ua/1\r\n"
               "Referer: http://r/\r\nX-Forwarded-For: 10.0.0.1\r\nVia: 1.0 edge\r\n"
               "Connection: keep-alive, X-Debug\r\nX-Debug: 1\r\nKeep-Alive: 5\r\n\r\n");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Header("Via"), "1.1 web1 (tarnwell)");
  EXPECT_EQ(r.Header("Tarnwell-Status"), std::nullopt);

  const auto lines = agent.Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"(GET {"use_json":true,"host":"example.com:8080","request_uri":"/path?q=a%20b","user_agent":"ua/1","referer":"http://r/","scheme":"http"})");
  EXPECT_EQ(
      LastLog(),
      R"(LOG {"use_json":true,"status_code":200,"host":"example.com:8080","request_uri":"/path?q=a%20b","user_agent":"ua/1","referer":"http://r/","scheme":"http"})");

  const auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& b = reqs[0];
  EXPECT_TRUE(b.starts_with("GET /path?q=a%20b HTTP/1.1\r\nHost: example.com:8080\r\n")) << b;
  EXPECT_NE(b.find("\r\nVia: 1.0 edge\r\nVia: HTTP/1.1 web1 (tarnwell)\r\n"), std::string::npos)
      << b;
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(HeaderValue(b, "X-Real-Ip"), "127.0.0.1");
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-Proto"), "http");
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-Port"), "8080");
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-Host"), "example.com:8080");
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-Server"), HostName());
  for (const char* gone : {"Connection", "X-Debug", "Keep-Alive"})
    EXPECT_EQ(HeaderValue(b, gone), std::nullopt) << gone << " in " << b;
}

// With trust_forwarded_headers off, a client that connects directly cannot claim another
// address, host or scheme: the backend sees the proxy's own forwarding fields, the agent the
// scheme "http"; and a framing header spelt with underscores never reaches the backend.
TEST_F(ProxyTest, UntrustedClientCannotSetForwardingFieldsOrScheme) {
  Start("  trust_forwarded_headers: false\n");
  const Response r =
      Exchange(port,
               "GET /p HTTP/1.1\r\nHost: example.com\r\nX-Forwarded-Proto: https\r\n"
               "X-Forwarded-For: 10.0.0.1\r\nX-Real-Ip: 10.6.6.6\r\nX-Forwarded-Host: evil\r\n"
               "X_Forwarded_For: 10.0.0.2\r\nContent_Length: 5\r\n\r\n");
  EXPECT_EQ(r.status, 200) << r.raw;
  const auto lines = agent.Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("scheme":"http"})"), std::string::npos) << lines[0];
  EXPECT_NE(LastLog().find(R"("scheme":"http"})"), std::string::npos) << LastLog();
  const auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& b = reqs[0];
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-For"), "127.0.0.1") << b;
  EXPECT_EQ(HeaderValue(b, "X-Real-Ip"), "127.0.0.1") << b;
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-Proto"), "http") << b;
  EXPECT_EQ(HeaderValue(b, "X-Forwarded-Host"), "example.com") << b;
  for (const char* gone : {"X_Forwarded_For", "Content_Length"})
    EXPECT_EQ(HeaderValue(b, gone), std::nullopt) << gone << " in " << b;
}

// A client's Connection header cannot take away what the proxy sets: the fields it names go
// before the proxy writes its own, so the backend never falls back to the peer address. It cannot
// unframe the request either: Host and the body's framing are the proxy's to write.
TEST_F(ProxyTest, ConnectionOptionsCannotRemoveTheProxysFields) {
  Start("  trust_forwarded_headers: false\n");
  const std::string named =
      "Connection: close, X-Real-Ip, X-Forwarded-Proto, X-Forwarded-Host, X-Forwarded-Port, "
      "X-Forwarded-Server, X-Forwarded-For, Via, Forwarded, Host, Content-Length, "
      "Transfer-Encoding\r\n";
  struct Case {
    std::string name, request, bodyOnTheWire;
  };
  const std::vector<Case> cases = {
      {"no body", "GET /p HTTP/1.1\r\nHost: example.com:8080\r\n" + named + "\r\n", ""},
      {"client values and a Forwarded header",
       "GET /p HTTP/1.1\r\nHost: example.com:8080\r\n" + named +
           "X-Real-Ip: 10.6.6.6\r\nX-Forwarded-For: 10.6.6.6\r\nForwarded: for=10.6.6.6\r\n"
           "Via: 1.0 client\r\n\r\n",
       ""},
      {"a body of known length",
       "POST /p HTTP/1.1\r\nHost: example.com:8080\r\n" + named + "Content-Length: 5\r\n\r\nhello",
       "Content-Length: 5\r\n\r\nhello"},
      {"a chunked body",
       "POST /p HTTP/1.1\r\nHost: example.com:8080\r\n" + named +
           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Response r = Exchange(port, c.request);
    EXPECT_EQ(r.status, 200) << c.name << "\n" << r.raw;
    const auto reqs = backend.Requests();
    ASSERT_EQ(reqs.size(), i + 1) << c.name;
    const std::string& b = reqs[i];
    EXPECT_TRUE(b.starts_with(c.request.substr(0, c.request.find(' ')) +
                              " /p HTTP/1.1\r\nHost: example.com:8080\r\n"))
        << c.name << "\n"
        << b;
    EXPECT_EQ(HeaderValue(b, "X-Real-Ip"), "127.0.0.1") << c.name << "\n" << b;
    EXPECT_EQ(HeaderValue(b, "X-Forwarded-For"), "127.0.0.1") << c.name << "\n" << b;
    EXPECT_EQ(HeaderValue(b, "X-Forwarded-Proto"), "http") << c.name << "\n" << b;
    EXPECT_EQ(HeaderValue(b, "X-Forwarded-Host"), "example.com:8080") << c.name << "\n" << b;
    EXPECT_EQ(HeaderValue(b, "X-Forwarded-Port"), "8080") << c.name << "\n" << b;
    EXPECT_EQ(HeaderValue(b, "X-Forwarded-Server"), HostName()) << c.name << "\n" << b;
    EXPECT_NE(b.find("\r\nVia: HTTP/1.1 web1 (tarnwell)\r\n"), std::string::npos) << c.name << "\n"
                                                                                  << b;
    for (const char* gone : {"Connection", "Forwarded"})
      EXPECT_EQ(HeaderValue(b, gone), std::nullopt) << c.name << ": " << gone << " in " << b;
    if (!c.bodyOnTheWire.empty()) EXPECT_TRUE(b.ends_with(c.bodyOnTheWire)) << c.name << "\n" << b;
  }
}

// The agent's redirects: location resolution, escaping, the note only for GET, any status kept.
TEST_F(ProxyTest, Redirects) {
  Start();
  struct Case {
    std::string answer, method, target;
    int status;
    std::string location, body;
  };
  const std::vector<Case> cases = {
      {R"({"status_code":301,"location":"d"})", "GET", "/a/b/c", 301, "/a/b/d",
       "<a href=\"/a/b/d\">Moved Permanently</a>.\n\n"},
      {R"({"status_code":302,"location":"../x"})", "GET", "/a/b/c", 302, "/a/x",
       "<a href=\"/a/x\">Found</a>.\n\n"},
      {R"({"status_code":301,"location":""})", "HEAD", "/a/b/c", 301, "/a/b/", ""},
      {R"({"status_code":308,"location":"?q=1"})", "POST", "/a/b/c", 308, "/a/b/?q=1", ""},
      {"307|/x/./y/", "GET", "/", 307, "/x/y/", "<a href=\"/x/y/\">Temporary Redirect</a>.\n\n"},
      {R"({"status_code":301,"location":"http://h/caf\u00e9?a=<b>"})", "GET", "/", 301,
       "http://h/caf%c3%a9?a=<b>",
       "<a href=\"http://h/caf\xc3\xa9?a=&lt;b&gt;\">Moved Permanently</a>.\n\n"},
      {R"({"status_code":301,"location":"//other/p"})", "GET", "/", 301, "//other/p",
       "<a href=\"//other/p\">Moved Permanently</a>.\n\n"},
      {R"({"status_code":200,"location":"/x"})", "GET", "/", 200, "/x",
       "<a href=\"/x\">OK</a>.\n\n"},
      // A relative location keeps the request's own path segments: an escaped "\\", "?", "#" or
      // "/" in them neither leads to another host nor starts a query.
      {R"({"status_code":302,"location":"new"})", "HEAD", "/%5Cevil.example/x", 302,
       "/%5Cevil.example/new", ""},
      {R"({"status_code":302,"location":"new"})", "HEAD", "/a%3Fb/c", 302, "/a%3Fb/new", ""},
      {R"({"status_code":302,"location":"new"})", "HEAD", "/a%23b/c", 302, "/a%23b/new", ""},
      {R"({"status_code":302,"location":"new"})", "HEAD", "/a%2Fb/c", 302, "/a%2Fb/new", ""},
      {R"({"status_code":302,"location":"new"})", "HEAD", "//evil.example/x", 302,
       "/evil.example/new", ""},
      {R"({"status_code":302,"location":"new"})", "GET", "http://h/a%3Fb/c", 302, "/a%3Fb/new",
       "<a href=\"/a%3Fb/new\">Found</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SetAnswer(c.answer);
    const Response r = Exchange(
        port, c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
        c.method == "HEAD");
    EXPECT_EQ(r.status, c.status) << c.answer << "\n" << r.raw;
    EXPECT_EQ(r.Header("Location"), c.location) << c.answer;
    EXPECT_EQ(r.Header("Redirected-By"), "web1");
    EXPECT_EQ(r.body, c.body) << c.answer;
    EXPECT_EQ(r.Header("Content-Type"),
              c.body.empty() ? "text/plain; charset=utf-8" : "text/html; charset=utf-8");
    EXPECT_NE(LastLog().find("\"status_code\":" + std::to_string(c.status) + ","),
              std::string::npos);
  }
  EXPECT_TRUE(backend.Requests().empty());
}

// 410 for every method: no body, no Location, no Redirected-By; the debug status header when
// both expose settings are on.
TEST_F(ProxyTest, GoneAndStatusHeader) {
  Start("    debug: true\n");
  SetAnswer(R"({"status_code":410})");
  for (std::string method : {"GET", "POST", "HEAD", "DELETE"}) {
    const Response r = Exchange(
        port, method + " /old HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", method == "HEAD");
    EXPECT_EQ(r.status, 410) << method << r.raw;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Location"), std::nullopt);
    EXPECT_EQ(r.Header("Redirected-By"), std::nullopt);
    EXPECT_EQ(r.Header("Tarnwell-Status"), "gone");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  SetAnswer("null");
  const Response f = Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(f.Header("Tarnwell-Status"), "no-match");
}

// Under -debug the request dumps (forwarded requests and websocket upgrades, before and after)
// show the fields that carry credentials without their values, while the backend still gets them.
TEST_F(ProxyTest, DebugDumpsLeaveCredentialsOut) {
  Start("", "", {"-debug"});
  const std::string credentials =
      "Authorization: Basic c2VjcmV0LTE=\r\nproxy-authorization: Bearer secret-2\r\n"
      "COOKIE: a=secret-3\r\nCookie: b=secret-4\r\nSet-Cookie: secret-5\r\n";
  const Response r = Exchange(port, "GET /page HTTP/1.1\r\nHost: h\r\n" + credentials + "\r\n");
  EXPECT_EQ(r.status, 200) << r.raw;
  // The recording backend answers 200 to the handshake, so the upgrade fails after its dump.
  const Response ws = Exchange(port,
                               "GET /socket HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
                               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                   credentials + "\r\n");
  EXPECT_NE(ws.status, 101) << ws.raw;
  const std::vector<std::string> dumps = {"forwarding request", "request handled",
                                          "[websocket] upgrade request",
                                          "[websocket] upgrade request handled"};
  std::string err;
  for (int i = 0; i < 200; ++i) {
    err = proc->Stderr();
    if (err.find("[websocket] upgrade request handled") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const std::string& dump : dumps) {
    std::string line;
    for (std::istringstream lines(err); std::getline(lines, line);)
      if (line.find("DEBU " + dump + " ") != std::string::npos) break;
    ASSERT_NE(line.find("DEBU " + dump + " "), std::string::npos) << dump << " not in " << err;
    for (const char* name :
         {"Authorization", "proxy-authorization", "COOKIE", "Cookie", "Set-Cookie"}) {
      EXPECT_NE(line.find("\"" + std::string(name) + "\":\"[masked]\""), std::string::npos)
          << name << " in " << line;
    }
  }
  for (const char* secret : {"c2VjcmV0LTE", "secret-"})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in " << err;
  const auto reqs = backend.Requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(HeaderValue(reqs[0], "Authorization"), "Basic c2VjcmV0LTE=");
  EXPECT_NE(reqs[0].find("\r\nCOOKIE: a=secret-3\r\nCookie: b=secret-4\r\n"), std::string::npos)
      << reqs[0];
}

// An agent Location holding CR LF cannot add a header line.
TEST_F(ProxyTest, LocationCannotSplitTheHeader) {
  Start();
  SetAnswer(R"({"status_code":302,"location":"/x\r\nSet-Cookie: evil=1"})");
  const Response r = Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Set-Cookie"), std::nullopt) << r.head;
  EXPECT_EQ(r.Header("Location"), "/x  Set-Cookie: evil=1");
}

// The agent down: 503 with its exact 24-byte body when passthrough is off; forwarded when on.
TEST_F(ProxyTest, AgentDown) {
  Start("  passthrough_when_unavailable: false\n");
  agent.Stop();
  const Response r = Exchange(port, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 503) << r.raw;
  EXPECT_EQ(r.body, "503 service unavailable\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Content-Length"), "24");
  EXPECT_TRUE(backend.Requests().empty());
}

TEST_F(ProxyTest, AgentDownWithPassthrough) {
  Start();
  agent.Stop();
  const Response r = Exchange(port, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(backend.Requests().size(), 1u);
}

// With expose off the backend still sees Via; the response and redirects carry nothing.
TEST_F(ProxyTest, ExposeOff) {
  Start("    enabled: off\n    debug: on\n");
  const Response r = Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.Header("Via"), std::nullopt);
  EXPECT_EQ(r.Header("Tarnwell-Status"), std::nullopt);
  ASSERT_EQ(backend.Requests().size(), 1u);
  EXPECT_EQ(HeaderValue(backend.Requests()[0], "Via"), "HTTP/1.1 web1 (tarnwell)");
  SetAnswer("301|/y");
  const Response red = Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(red.status, 301);
  EXPECT_EQ(red.Header("Redirected-By"), std::nullopt);
}

// Requests whose framing is ambiguous are refused, the connection closed, nothing forwarded.
// The server reads a head however it arrives: in pieces with pauses (the first a single byte),
// several requests in one write (answered in order, none lost or taken for another's), and a fold
// that only the second piece completes is still refused.
TEST_F(ProxyTest, HeadsInPiecesAndPipelinedRequests) {
  respond = [](const std::string& req) {
    return Ok(req.substr(4, req.find(' ', 4) - 4));  // the path, as the body
  };
  Start();
  auto sendPieces = [](int fd, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      ASSERT_TRUE(SendAll(fd, piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  };
  {
    const int fd = Connect(port);
    sendPieces(fd, {"G", "ET /pieces HTTP/1.1\r\nHo", "st: h\r\n", "\r\n"});
    const Response r = ReadResponse(fd);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "/pieces");
    close(fd);
  }
  {
    const int fd = Connect(port);
    ASSERT_TRUE(SendAll(fd,
                        "GET /p1 HTTP/1.1\r\nHost: h\r\n\r\nGET /p2 HTTP/1.1\r\nHost: h\r\n\r\n"
                        "GET /p3 HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string got;
    ReadUntil(fd, got, [](const std::string& b) { return b.find("/p3") != std::string::npos; });
    const auto p1 = got.find("\r\n\r\n/p1"), p2 = got.find("\r\n\r\n/p2"),
               p3 = got.find("\r\n\r\n/p3");
    ASSERT_NE(p3, std::string::npos) << got;
    EXPECT_TRUE(p1 < p2 && p2 < p3) << got;
    close(fd);
  }
  {
    const int fd = Connect(port);
    sendPieces(fd, {"GET /fold HTTP/1.1\r\nHost: h\r\nX-A: a\r\n", " folded\r\n\r\n"});
    EXPECT_EQ(ReadResponse(fd).status, 400);
    close(fd);
  }
  std::vector<std::string> paths;
  for (const std::string& req : backend.Requests())
    paths.push_back(req.substr(4, req.find(' ', 4) - 4));
  EXPECT_EQ(paths, (std::vector<std::string>{"/pieces", "/p1", "/p2", "/p3"}));
}

// The report of a request runs alongside the connection's next request: that one is answered
// while the agent still holds the report. One report per connection at a time, though: the next
// waits for it (and so does the request after that), and a drain waits for the reports.
TEST_F(ProxyTest, ReportRunsAlongsideTheNextRequest) {
  respond = [](const std::string& req) { return Ok(req.substr(4, req.find(' ', 4) - 4)); };
  // A limit far beyond the hold: an exchange waited for ends with the hold, not with a time-out.
  Start("", "  timeout_ms: 20000\n");
  holdReports = true;
  const int fd = Connect(port);
  for (const char* path : {"/a", "/b"}) {
    ASSERT_TRUE(SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    const Response r = ReadResponse(fd);
    EXPECT_EQ(r.body, path) << r.raw;
  }
  EXPECT_EQ(reportsAnswered, 0);
  ASSERT_TRUE(SendAll(fd, "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(LogLines().size(), 1u);  // /b's report waits for /a's, and /c for both
  EXPECT_EQ(backend.Requests().size(), 2u);
  holdReports = false;
  EXPECT_EQ(ReadResponse(fd).body, "/c");
  close(fd);
  std::vector<std::string> reported;
  for (int i = 0; i < 300 && reported.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reported.clear();
    for (const std::string& l : LogLines())
      reported.push_back(l.substr(l.find("\"request_uri\":\"") + 15, 2));
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"/a", "/b", "/c"}));

  // Drain: the proxy ends only once the report of the last answer has been answered.
  holdReports = true;
  const Response last = Exchange(port, "GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(last.body, "/d") << last.raw;
  const int before = reportsAnswered;
  kill(proc->Pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(proc->Wait(std::chrono::milliseconds(50)), -1);  // still waiting for the report
  holdReports = false;
  EXPECT_EQ(proc->Wait(), 0) << proc->Stderr();
  EXPECT_EQ(reportsAnswered, before + 1);
}

// A keep-alive connection that waits longer than a second for its next request gives back its
// buffers meanwhile: the request that then comes, in pieces, with a head larger than the first
// read and another pipelined behind it, is read as on a fresh connection.
TEST_F(ProxyTest, RequestAfterALongIdleWait) {
  respond = [](const std::string& req) {
    return Ok(req.substr(4, req.find(' ', 4) - 4));  // the path, as the body
  };
  Start();
  const int fd = Connect(port);
  ASSERT_TRUE(SendAll(fd, "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(ReadResponse(fd).body, "/first");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(SendAll(fd, "G"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(SendAll(fd, "ET /second HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(3000, 'a') +
                              "\r\n\r\nGET /third HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got;
  ReadUntil(fd, got, [](const std::string& b) { return b.find("/third") != std::string::npos; });
  const auto second = got.find("\r\n\r\n/second"), third = got.find("\r\n\r\n/third");
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(second, third) << got;
  close(fd);
  ASSERT_EQ(backend.Requests().size(), 3u);
  EXPECT_NE(backend.Requests()[1].find(std::string(3000, 'a')), std::string::npos);
}

TEST_F(ProxyTest, AmbiguousFramingIsRefused) {
  Start();
  struct Case {
    std::string name, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"te gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"te gzip chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"te twice",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"te and cl",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"cl and te gzip",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"two cl", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"cl list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
      {"cl sign", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\nabc", 400},
      {"te on 1.0", "POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"field value over 64 KiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"field name over 64 KiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX-" + std::string(70000, 'a') + ": 1\r\n\r\n", 431},
      {"huge header",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    const Response r = Exchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw.substr(0, 300);
    EXPECT_TRUE(r.closed) << c.name;
  }
  EXPECT_TRUE(backend.Requests().empty());
  EXPECT_TRUE(LogLines().empty()) << "refused requests are not reported";
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").status, 200) << "still serving";
}

// A refused backend: 502 "Bad Gateway", reported as 502.
TEST_F(ProxyTest, RefusedBackendIs502) {
  const int dead = FreePort();
  port = FreePort();
  home.WriteConfig("agent:\n  connect: " + agent.address + "\nforward:\n  port: " +
                   std::to_string(dead) + "\nproxy:\n  port: " + std::to_string(port) + "\n");
  proc.emplace(home);
  ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  const Response r = Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Bad Gateway");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(LastLog().find("\"status_code\":502,"), std::string::npos) << LastLog();
}

// Targets: escaped slashes kept, absolute form sent in origin form; HTTP/1.0 goes out as 1.1.
TEST_F(ProxyTest, TargetsAndHttp10) {
  Start();
  Exchange(port, "GET /a%2Fb?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  Exchange(port, "GET http://abs.example/p?x HTTP/1.1\r\nHost: ignored\r\n\r\n");
  const Response old = Exchange(port, "GET /old HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.raw.starts_with("HTTP/1.0 200 OK\r\n")) << old.raw;
  EXPECT_TRUE(old.closed);
  const auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].starts_with("GET /a%2Fb?x=1 HTTP/1.1\r\n")) << reqs[0];
  EXPECT_TRUE(reqs[1].starts_with("GET /p?x HTTP/1.1\r\nHost: abs.example\r\n")) << reqs[1];
  EXPECT_TRUE(reqs[2].starts_with(
      "GET /old HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port) + "\r\n"))
      << reqs[2];
  EXPECT_EQ(HeaderValue(reqs[2], "X-Forwarded-Host"), std::nullopt);
  LastLog();
  const auto logs = LogLines();
  ASSERT_EQ(logs.size(), 3u);
  int absoluteLogs = 0;
  for (const auto& l : logs) absoluteLogs += l.find(R"("request_uri":"/p?x")") != std::string::npos;
  EXPECT_EQ(absoluteLogs, 1) << "the report carries only the path and query";
  int absoluteGets = 0;
  for (const auto& l : agent.Lines())
    absoluteGets += l.starts_with("GET ") &&
                    l.find(R"("request_uri":"http://abs.example/p?x")") != std::string::npos;
  EXPECT_EQ(absoluteGets, 1) << "the decision sees the whole absolute-form target";
}

// A chunked answer of `body` in pieces of 16 KiB, with `announce` as its Trailer header (none when
// empty) and `trailers` ("Name: value\r\n" lines) after the last chunk.
std::string ChunkedAnswer(const std::string& body, const std::string& announce,
                          const std::string& trailers) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  if (!announce.empty()) out += "Trailer: " + announce + "\r\n";
  out += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 16384) {
    const std::string piece = body.substr(at, 16384);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n" + trailers + "\r\n";
}

// The trailer lines of a chunked body as on the wire (after its last chunk), or nullopt when the
// body does not end with a last chunk.
std::optional<std::string> TrailerBlock(const std::string& body) {
  std::size_t pos = 0;
  for (;;) {
    const auto lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string::npos) return std::nullopt;
    const std::size_t size = std::stoul(body.substr(pos, lineEnd - pos), nullptr, 16);
    pos = lineEnd + 2;
    if (size == 0) break;
    pos += size + 2;
  }
  const auto end = body.find("\r\n\r\n", pos - 2);
  if (end == std::string::npos || end + 4 != body.size()) return std::nullopt;
  return body.substr(pos, end + 2 - pos);
}

// A backend's trailer fields stay trailers, announced or not, whatever the body's size: an
// HTTP/1.1 client gets them after the last chunk of a chunked body, never among the header fields
// (where a Content-Length would have been put beside them), and fields that must not be trailers
// are left out; an HTTP/1.0 client, which cannot take chunks, gets none.
TEST_F(ProxyTest, TrailersStayTrailers) {
  const std::string small = "eighteen bytes ok!";
  const std::string large(100 * 1024, 'L');
  respond = [&](const std::string& req) {
    const std::string path = req.substr(req.find(' ') + 1, req.find(' ', 4) - req.find(' ') - 1);
    if (path == "/announced") return ChunkedAnswer("hello", "X-Sum", "X-Sum: 42\r\n");
    if (path == "/small") return ChunkedAnswer(small, "", "X-Checksum: abc123\r\n");
    if (path == "/large") return ChunkedAnswer(large, "", "X-Late: yes\r\n");
    if (path == "/extra") return ChunkedAnswer("hello", "X-Sum", "X-Sum: 1\r\nX-More: 2\r\n");
    return ChunkedAnswer(small, "",
                         "Content-Type: text/html\r\nSet-Cookie: a=b\r\nTrailer: X\r\n"
                         "X-Ok: fine\r\n");
  };
  Start();
  const struct {
    const char* path;
    bool http10;
    std::string body;
    std::string trailers;  // the trailer lines the client gets; "" for an HTTP/1.0 client
    std::optional<std::string> announced;  // the client's Trailer header
  } cases[] = {
      {"/announced", false, "hello", "X-Sum: 42\r\n", "X-Sum"},
      {"/small", false, small, "X-Checksum: abc123\r\n", "X-Checksum"},
      {"/large", false, large, "X-Late: yes\r\n", std::nullopt},  // the head went out first
      {"/extra", false, "hello", "X-Sum: 1\r\nX-More: 2\r\n", "X-Sum"},
      {"/forbidden", false, small, "X-Ok: fine\r\n", "X-Ok"},
      {"/announced", true, "hello", "", std::nullopt},
      {"/small", true, small, "", std::nullopt},
      {"/large", true, large, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.http10 ? " HTTP/1.0" : " HTTP/1.1"));
    const Response r =
        Exchange(port, std::string("GET ") + c.path + (c.http10 ? " HTTP/1.0" : " HTTP/1.1") +
                           "\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    for (const char* name : {"X-Sum", "X-Checksum", "X-Late", "X-More", "X-Ok", "Set-Cookie"})
      EXPECT_EQ(r.Header(name), std::nullopt) << name << " in the head:\n" << r.head;
    EXPECT_EQ(r.Header("Trailer"), c.announced) << r.head;
    if (c.http10) {
      EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt) << r.head;
      EXPECT_EQ(r.body, c.body);
      continue;
    }
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked") << r.head;
    EXPECT_EQ(r.Header("Content-Length"), std::nullopt) << r.head;
    EXPECT_EQ(Dechunk(r.body), c.body);
    EXPECT_EQ(TrailerBlock(r.body), c.trailers)
        << r.body.substr(r.body.size() > 80 ? r.body.size() - 80 : 0);
  }
}

// Large bodies reach the client byte for byte in every framing the backend may use: sized ones
// keep their length, the others are chunked towards the client, a HEAD answer has no body.
TEST_F(ProxyTest, LargeBodiesArriveWhole) {
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + 13) % 256);
  respond = [&body](const std::string& req) {
    if (req.find("GET /chunked") == 0) {
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 70000) {
        const std::string piece = body.substr(at, 70000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
      }
      return out + "0\r\n\r\n";
    }
    if (req.find("GET /until-close") == 0)
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    return Ok(body);
  };
  Start();
  struct Case {
    const char* target;
    bool head;
    const char* contentLength;  // "" when the client's response is chunked
  };
  for (const Case& c : {Case{"/sized", false, "300000"}, Case{"/chunked", false, ""},
                        Case{"/until-close", false, ""}, Case{"/sized", true, "300000"}}) {
    SCOPED_TRACE(std::string(c.head ? "HEAD " : "GET ") + c.target);
    const Response r = Exchange(
        port, std::string(c.head ? "HEAD " : "GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n",
        c.head);
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    if (c.head) {
      EXPECT_EQ(r.Header("Content-Length"), c.contentLength);
      EXPECT_TRUE(r.body.empty());
    } else if (*c.contentLength) {
      EXPECT_EQ(r.Header("Content-Length"), c.contentLength);
      EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes differs";
    } else {
      EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
      EXPECT_TRUE(Dechunk(r.body) == body) << "body of " << r.body.size() << " bytes differs";
    }
  }
  // A client whose small receive window takes the answer a piece at a time: what the socket
  // does not take at once goes out as the client makes room, and the body arrives exactly. (Which
  // write is taken in part depends on the kernel; the offsets are checked in write_first_test.)
  const int fd = Connect(port, 4096);
  ASSERT_TRUE(SendAll(fd, "GET /sized HTTP/1.1\r\nHost: h\r\n\r\n"));
  const Response slow = ReadResponse(fd);
  close(fd);
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(slow.body == body) << "body of " << slow.body.size() << " bytes differs";
}

// A client that leaves while the backend is still working: the proxy lets go of the client's
// connection and of the backend connection without waiting for the answer.
TEST_F(ProxyTest, ClientLeavingEndsTheBackendExchange) {
  using namespace std::chrono_literals;
  std::atomic<bool> release{false};
  respond = [&release](const std::string& req) {
    if (req.find("GET /slow") == 0) {
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
      return std::string();  // nobody is waiting any more: close
    }
    return Ok("hello");
  };
  Start();
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 200 && backend.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backend.Requests().size(), 1u);
  std::this_thread::sleep_for(300ms);  // past the point where the server starts watching
  const int held = proc->OpenFds();    // the client's connection and the backend's among them
  close(fd);
  EXPECT_LE(proc->SettleFds(held - 2, 3s), held - 2)
      << "the client's or the backend's connection is held";
  release = true;
}

// A backend that dies in the middle of its body: the client's response is cut too, never
// completed (no final chunk, the connection closed short of Content-Length).
TEST_F(ProxyTest, TruncatedBackendBodyIsNeverCompleted) {
  respond = [](const std::string& req) {
    if (req.find("GET /chunked") == 0)
      return std::string(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "2000\r\n" +
          std::string(8192, 'a') + "\r\n" + "2000\r\n" + std::string(100, 'b'));
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n") +
           std::string(5000, 'c');
  };
  Start();
  const Response chunked = Exchange(port, "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_TRUE(chunked.closed);
  EXPECT_EQ(chunked.raw.find("\r\n0\r\n\r\n"), std::string::npos) << "no final chunk";
  EXPECT_EQ(MessageEnd(chunked.raw, false), std::string::npos) << "the message is incomplete";

  const Response sized = Exchange(port, "GET /sized HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(sized.status, 200);
  EXPECT_EQ(sized.Header("Content-Length"), "100000");
  EXPECT_TRUE(sized.closed);
  EXPECT_LT(sized.body.size(), 100000u);
}

// Slow and idle clients: a header block that does not arrive in time closes the connection, and
// past proxy.max_connections new connections wait until one is free.
TEST_F(ProxyTest, ListenerLimits) {
  Start("  read_header_timeout_ms: 1000\n  max_connections: 2\n");
  const int slow = Connect(port);
  ASSERT_GE(slow, 0);
  SendAll(slow, "GET / HTTP/1.1\r\nHost: h\r\n");  // never finished
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  ReadUntil(
      slow, got, [](const std::string&) { return false; }, std::chrono::seconds(3));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(800));
  EXPECT_LT(waited, std::chrono::milliseconds(2900)) << "closed by the header time limit";
  close(slow);

  // Two idle connections hold both places; a third is served once one of them goes away.
  const int a = Connect(port), b = Connect(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int c = Connect(port);
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
  SendAll(c, "GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string early;
  ReadUntil(
      c, early, [](const std::string& buf) { return !buf.empty(); },
      std::chrono::milliseconds(150));
  EXPECT_EQ(early, "") << "served while two connections were held";
  close(a);
  const Response r = ReadResponse(c);
  EXPECT_EQ(r.status, 200) << r.raw;
  close(b);
  close(c);
}

}  // namespace
}  // namespace tarnwell::testing
