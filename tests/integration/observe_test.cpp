// What an operator sees of the real tarnwell-proxy: its access log (one line for every kind of
// request, refused ones and websocket tunnels included, in both forms), /healthz with the agent
// down, and the status page as a browser renders it.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/nginx.h"  // RunCommand
#include "support/proxy_process.h"
#include "support/python_peer.h"
#include "support/raw_http.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;

// The agent's answer by request path; LOG lines and other paths get "null" (no match).
AgentAction AnswerByPath(const std::string& line, int) {
  if (line.rfind("GET ", 0) == 0) {
    if (line.find(R"("request_uri":"/match")") != std::string::npos)
      return AgentAction{R"({"status_code":301,"location":"/new"})"
                         "\n"};
    if (line.find(R"("request_uri":"/gone")") != std::string::npos)
      return AgentAction{R"({"status_code":410})"
                         "\n"};
  }
  return AgentAction{"null\n"};
}

class ObserveTest : public ::testing::Test {
 protected:
  // Starts the proxy on the backend at `backendPort` with `yaml` added to its configuration.
  void Start(int backendPort, const std::string& yaml) {
    port = FreePort();
    metricsPort = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(backendPort) + "\n" +
                     "proxy:\n  threads: 2\n  port: " + std::to_string(port) + "\n" + yaml +
                     "metrics:\n  listen: 127.0.0.1:" + std::to_string(metricsPort) + "\n");
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
    ASSERT_TRUE(proc->WaitListening(metricsPort)) << proc->Stderr();
  }
  std::string AccessPath() const { return home.path + "/access.log"; }
  // The access log's lines once it holds `n`, waiting for at most ten seconds.
  std::vector<std::string> Lines(std::size_t n) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) {
      lines.clear();
      std::istringstream in(ReadWholeFile(AccessPath()));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    return lines;
  }
  Response Get(const std::string& path, const std::string& extra = "") {
    return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: example.com\r\n" + extra + "\r\n");
  }
  Response Metrics(const std::string& path) {
    return Exchange(metricsPort, "GET " + path + " HTTP/1.1\r\nHost: m\r\n\r\n");
  }

  ScriptedAgent agent{false, AnswerByPath};
  // "/broken" gets two different lengths, which the proxy answers with 502 itself.
  RecordingBackend backend{[](const std::string& req) {
    if (req.starts_with("GET /broken "))
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  }};
  TempHome home;
  int port = 0, metricsPort = 0;
  std::optional<ProxyProcess> proc;
};

// One line for each request, in order, refused ones included, every field where it belongs; the
// bytes a client chose stay inside their quotes.
TEST_F(ObserveTest, AccessLogHasALineForEveryKindOfRequest) {
  Start(backend.port, "log:\n  access:\n    path: " + AccessPath() + "\n");
  EXPECT_EQ(Get("/match").status, 301);
  EXPECT_EQ(Get("/gone").status, 410);
  EXPECT_EQ(Exchange(port,
                     "POST /page?q=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 3\r\n"
                     "User-Agent: evil\" 200 0 \"x\\\xc3\xa9\r\n\r\nabc")
                .status,
            200);
  EXPECT_EQ(Get("/broken").status, 502);
  EXPECT_EQ(Exchange(port, "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").status, 400);
  EXPECT_EQ(Get("/big", "X-Big: " + std::string(1100 * 1024, 'b') + "\r\n").status, 431);

  const std::vector<std::string> lines = Lines(6);
  ASSERT_EQ(lines.size(), 6u) << ReadWholeFile(AccessPath()) << proc->Stderr();
  const std::string when = R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
  const std::string s = R"(\d+\.\d{6})";  // seconds
  const std::vector<std::string> patterns = {
      "127.0.0.1 - - " + when +
          R"( "GET /match HTTP/1.1" 301 \d+ "-" "-" port=\d+ in=0 duration=)" + s + " agent=" + s +
          R"( decision=match location="/new"$)",
      "127.0.0.1 - - " + when + R"( "GET /gone HTTP/1.1" 410 0 "-" "-" port=\d+ in=0 duration=)" +
          s + " agent=" + s + " decision=gone$",
      "127.0.0.1 - - " + when +
          R"( "POST /page\?q=1 HTTP/1.1" 200 5 "-" "evil\\" 200 0 \\"x\\\\\\xC3\\xA9" port=\d+ )"
          R"(in=3 duration=)" +
          s + " backend=" + s + " agent=" + s + " decision=no-match$",
      "127.0.0.1 - - " + when +
          R"( "GET /broken HTTP/1.1" 502 11 "-" "-" port=\d+ in=0 duration=)" + s +
          " backend=" + s + " agent=" + s + R"( decision=no-match cause=".*Content-Length.*"$)",
      "127.0.0.1 - - " + when + R"( "GET /x HTTP/1.1" 400 \d+ "-" "-" port=\d+ in=0$)",
      // Refused within its head: the protocol was not taken yet.
      "127.0.0.1 - - " + when + R"( "GET /big" 431 \d+ "-" "-" port=\d+ in=0$)",
  };
  for (std::size_t i = 0; i < patterns.size(); ++i)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(patterns[i])))
        << "line " << i << ": " << lines[i] << "\nwanted: " << patterns[i];

  // The refused requests are counted too.
  const Response m = Metrics("/metrics");
  const std::string text = m.Header("Transfer-Encoding") == "chunked" ? Dechunk(m.body) : m.body;
  EXPECT_NE(text.find("tarnwell_refused_requests_total{code=\"400\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("tarnwell_refused_requests_total{code=\"431\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("tarnwell_request_body_bytes_total 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tarnwell_log_entries_dropped_total{log=\"access\"} 0\n"), std::string::npos);
}

TEST_F(ObserveTest, JsonAccessLogLinesParse) {
  Start(backend.port, "log:\n  access:\n    path: " + AccessPath() + "\n    format: json\n");
  EXPECT_EQ(Get("/match").status, 301);
  EXPECT_EQ(Get("/broken").status, 502);
  EXPECT_EQ(Exchange(port, "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").status, 400);
  const std::vector<std::string> lines = Lines(3);
  ASSERT_EQ(lines.size(), 3u) << ReadWholeFile(AccessPath());
  std::vector<boost::json::object> objects;
  for (const std::string& l : lines) objects.push_back(boost::json::parse(l).as_object());
  EXPECT_EQ(objects[0].at("status").as_int64(), 301);
  EXPECT_EQ(objects[0].at("location").as_string(), "/new");
  EXPECT_EQ(objects[0].at("decision").as_string(), "match");
  EXPECT_EQ(objects[1].at("status").as_int64(), 502);
  EXPECT_TRUE(objects[1].contains("cause")) << lines[1];
  EXPECT_TRUE(objects[1].contains("backend")) << lines[1];
  EXPECT_EQ(objects[2].at("status").as_int64(), 400);
  EXPECT_FALSE(objects[2].contains("decision")) << lines[2];
  for (const auto& o : objects) EXPECT_EQ(o.at("client").as_string(), "127.0.0.1");
}

// A tunnel's line comes when it ends, with how long it was open and the bytes each way.
TEST_F(ObserveTest, AccessLogLineOfAWebsocketTunnel) {
  PythonPeer ws(home.path, "backend.py", {"--lifetime", "60"});
  const auto listening =
      ws.WaitEvent([](const boost::json::object& e) { return e.at("event") == "listening"; });
  ASSERT_TRUE(listening) << ws.Stderr();
  Start(static_cast<int>(listening->at("port").as_int64()),
        "log:\n  access:\n    path: " + AccessPath() + "\n");
  PythonPeer client(home.path, "client.py",
                    {"echo", "ws://127.0.0.1:" + std::to_string(port) + "/chat"});
  ASSERT_EQ(client.Wait(20s), 0) << client.Stderr();
  const std::vector<std::string> lines = Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // hello (5), 4 binary bytes, and the fragmented text (20) each way.
  EXPECT_TRUE(
      std::regex_search(lines[0], std::regex(R"( "GET /chat HTTP/1.1" 101 0 .* decision=no-match )"
                                             R"(ws_duration=\d+\.\d{6} ws_in=29 ws_out=29$)")))
      << lines[0];
}

// /healthz says what a load balancer needs: with passthrough off, an agent that cannot be reached
// makes every request a 503, and so does the health check; it comes back when the agent does,
// without a request to find it. With passthrough on, requests are served without the agent.
TEST_F(ObserveTest, HealthFollowsTheAgentWhenPassthroughIsOff) {
  for (const bool passthrough : {false, true}) {
    SCOPED_TRACE(passthrough ? "passthrough on" : "passthrough off");
    Start(backend.port, std::string("proxy.passthrough_when_unavailable: ") +
                            (passthrough ? "true" : "false") + "\n");
    EXPECT_EQ(Get("/page").status, 200);
    Response h = Metrics("/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "ok\n");

    agent.Stop();
    EXPECT_EQ(Get("/page").status, passthrough ? 200 : 503);
    h = Metrics("/healthz");
    EXPECT_EQ(h.status, passthrough ? 200 : 503);
    EXPECT_EQ(h.body, passthrough ? "ok\n" : "agent unreachable\n");

    // The probe of a failing agent stands for a second: the check sees the agent back within
    // that, not at once.
    agent.Start();
    for (int i = 0; i < 50; ++i) {
      h = Metrics("/healthz");
      if (h.status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(h.status, 200) << h.body;
  }
}

// The status page as a browser shows it: rendered by headless Chromium, it holds the version and
// the number of requests served.
TEST_F(ObserveTest, StatusPageRendersInAHeadlessBrowser) {
  if (!std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  Start(backend.port, "");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/page").status, 200);
  EXPECT_EQ(Get("/match").status, 301);
  const Response page = Metrics("/status");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");

  const std::string dom = RunCommand(
      "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--user-data-dir=" +
      home.path + "/chromium --dump-dom http://127.0.0.1:" + std::to_string(metricsPort) +
      "/status 2>/dev/null");
  EXPECT_NE(dom.find("<span id=\"version\">" TARNWELL_APP_VERSION "</span>"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<td id=\"requests-all-2\">4</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td id=\"requests-no-match-2\">3</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("id=\"health\" class=\"state ok\">ok<"), std::string::npos) << dom;
}

}  // namespace
}  // namespace tarnwell::testing
