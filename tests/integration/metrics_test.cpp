// The metrics listener: its answers and limits on a loop of the test's own, then the real
// tarnwell-proxy's metrics after a mix of requests, checked with promtool and scraped by a real
// Prometheus server.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "proxy/metrics_server.h"
#include "support/child_process.h"
#include "support/nginx.h"  // RunCommand
#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/script_backend.h"  // WaitClosed
#include "support/scripted_agent.h"
#include "web/headers.h"  // StatusText

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPeers = (std::filesystem::path(__FILE__).parent_path() / "ws_peers").string();

// Whether the peer ends the connection (EOF or reset) within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

// A metrics server on a loop of the test's own, on a free loopback port.
class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = proxy::MetricsServer::Start(ioc, "127.0.0.1:0", metrics,
                                               [this] { return draining.load(); });
    ASSERT_TRUE(started.server) << started.error;
    server = std::move(started.server);
    port = server->Port();
    loop = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    work.reset();
    ioc.stop();
    if (loop.joinable()) loop.join();
  }

  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      ioc.get_executor()};
  proxy::Metrics metrics{1};
  std::atomic<bool> draining{false};
  std::unique_ptr<proxy::MetricsServer> server;
  std::thread loop;
  int port = 0;
};

// Each path and method, serving and draining: /healthz follows the drain, /metrics does not.
TEST_F(MetricsServerTest, AnswersByPathMethodAndDrain) {
  metrics.Worker(0).CountRequest(proxy::Outcome::kGone);
  const struct {
    bool draining;
    std::string request;
    int status;
    std::string body;  // the whole body, or for /metrics a line in it
    std::string contentType;
  } cases[] = {
      {false, "GET /healthz", 200, "ok\n", "text/plain; charset=utf-8"},
      {true, "GET /healthz", 503, "draining\n", "text/plain; charset=utf-8"},
      {true, "HEAD /healthz", 503, "", "text/plain; charset=utf-8"},
      {false, "GET /metrics?x=1", 200, "tarnwell_requests_total{outcome=\"gone\"} 1\n",
       "text/plain; version=0.0.4; charset=utf-8"},
      {true, "GET /metrics", 200, "# TYPE tarnwell_requests_total counter\n",
       "text/plain; version=0.0.4; charset=utf-8"},
      {false, "HEAD /metrics", 200, "", "text/plain; version=0.0.4; charset=utf-8"},
      {false, "GET /metrics/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {false, "GET /", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {false, "POST /metrics", 405, "method not allowed\n", "text/plain; charset=utf-8"},
      {true, "DELETE /healthz", 405, "method not allowed\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + (c.draining ? " (draining)" : ""));
    draining = c.draining;
    const bool head = c.request.starts_with("HEAD");
    const Response r = Exchange(
        port, c.request + " HTTP/1.1\r\nHost: m\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        head);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType) << r.raw;
    if (c.status == 405) EXPECT_EQ(r.Header("Allow"), "GET, HEAD");
    if (c.request.find("/metrics") != std::string::npos && c.status == 200 && !head) {
      EXPECT_NE(Dechunk(r.body).find(c.body), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Past its connection limit the listener closes a new connection at once; a slot freed is taken
// again; Close ends the connections held and the listening socket.
TEST_F(MetricsServerTest, LimitsConnectionsAndCloses) {
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(Connect(port));
    ASSERT_GE(held.back(), 0);
  }
  const int extra = Connect(port);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(ClosedWithin(extra, 5s)) << "the ninth connection is closed at once";
  close(extra);
  for (int fd : held) EXPECT_FALSE(ClosedWithin(fd, 50ms));

  // One held connection ends: the next connection is served (once the server has seen the end).
  close(held.front());
  held.erase(held.begin());
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = Exchange(port, "GET /healthz HTTP/1.1\r\nHost: m\r\n\r\n").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);

  server->Close();
  for (int fd : held) {
    EXPECT_TRUE(ClosedWithin(fd, 5s));
    close(fd);
  }
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !CanConnect(port);
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused) << "still listening after Close";
}

// The value of one sample ("name{labels}") in an exposition; nullopt when it is not there.
std::optional<std::string> SampleValue(const std::string& text, const std::string& sample) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(sample + " ")) return line.substr(sample.size() + 1);
  return std::nullopt;
}

// A Prometheus server in a temporary directory scraping one target every second.
class Prometheus {
 public:
  explicit Prometheus(int target) : port(FreePort()) {
    char tmpl[] = "/tmp/tarnwell-prometheus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: tarnwell\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << target << "']\n";
    process_.emplace(
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir_ + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port)},
        dir_ + "/prometheus.log");
  }
  ~Prometheus() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The value of the first series of an instant query, nullopt while there is none.
  std::optional<std::string> Query(const std::string& expr) {
    const Response r =
        Exchange(port, "GET /api/v1/query?query=" + expr +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (r.status != 200) return std::nullopt;
    const std::string body = r.Header("Transfer-Encoding") == "chunked" ? Dechunk(r.body) : r.body;
    std::smatch m;
    static const std::regex kValue(R"re("value":\[[0-9.e+]+,"([^"]*)"\])re");
    if (!std::regex_search(body, m, kValue)) return std::nullopt;
    return m[1].str();
  }
  bool Running() { return process_->Running(); }
  std::string Log() const { return process_->Output(); }

  const int port;

 private:
  std::string dir_;
  std::optional<ChildProcess> process_;
};

// The real proxy with metrics.listen, two workers, a scripted agent answering by path and a
// backend.
class ProxyMetricsTest : public ::testing::Test {
 protected:
  void Start(const std::string& yaml = "") {
    port = FreePort();
    metricsPort = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  threads: 2\n  port: " + std::to_string(port) + "\n" + yaml +
                     "metrics:\n  listen: 127.0.0.1:" + std::to_string(metricsPort) + "\n");
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
    ASSERT_TRUE(proc->WaitListening(metricsPort)) << proc->Stderr();
  }

  std::string Scrape() {
    const Response r = Exchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    return r.Header("Transfer-Encoding") == "chunked" ? Dechunk(r.body) : r.body;
  }
  // Scrapes until `sample` has `value` (the LOG exchange, and its count, follows the response),
  // for at most ten seconds; gives the last scrape.
  std::string ScrapeWhen(const std::string& sample, const std::string& value) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text = Scrape();
      if (SampleValue(text, sample) == value) break;
      std::this_thread::sleep_for(50ms);
    }
    return text;
  }
  Response Get(const std::string& path) {
    return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: example.com\r\n\r\n");
  }

  // The agent's answer by request path; LOG lines get "null", paths it does not know "bogus".
  ScriptedAgent agent{
      false, [](const std::string& line, int) {
        if (line.rfind("LOG ", 0) == 0) return AgentAction{"null\n"};
        for (const auto& [path, answer] : std::vector<std::pair<std::string, std::string>>{
                 {"/match", R"({"status_code":301,"location":"/new"})"},
                 {"/gone", R"({"status_code":410})"},
                 {"/page", "null"},
                 {"/broken", "null"},
                 {"/slow", "null"},
                 {"/huge", "null"}}) {
          if (line.find("\"request_uri\":\"" + path + "\"") != std::string::npos)
            return AgentAction{answer + "\n"};
        }
        return AgentAction{"bogus\n"};
      }};
  // "/broken" gets an answer with two different lengths: the proxy answers 502 itself; "/slow"
  // is answered after a second, "/huge" with 32 MiB, more than the socket buffers on the way.
  RecordingBackend backend{[](const std::string& req) {
    if (req.starts_with("GET /slow ")) std::this_thread::sleep_for(1s);
    if (req.starts_with("GET /huge "))
      return "HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\n" + std::string(32u << 20, 'h');
    if (req.starts_with("GET /broken "))
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  }};
  TempHome home;
  int port = 0, metricsPort = 0;
  std::optional<ProxyProcess> proc;
};

// A mix of requests: each outcome, response class, agent exchange, backend connection and the
// forwarder's own 502 counted once across both workers; the exposition passes promtool; and a
// real Prometheus server scrapes the same total.
TEST_F(ProxyMetricsTest, CountsAMixOfRequestsThatPromtoolAndPrometheusRead) {
  Start();
  const struct {
    std::string path;
    int status;
    int times;
  } requests[] = {
      {"/match", 301, 3}, {"/gone", 410, 2},   {"/page", 200, 4},
      {"/other", 200, 2}, {"/broken", 502, 1},
  };
  int total = 0;
  for (const auto& r : requests) {
    for (int i = 0; i < r.times; ++i, ++total) EXPECT_EQ(Get(r.path).status, r.status) << r.path;
  }
  // A connection held open counts; the metrics listener's own do not.
  const int held = Connect(port);
  ASSERT_GE(held, 0);
  std::string text = ScrapeWhen(R"(tarnwell_client_connections)", "1");
  EXPECT_EQ(SampleValue(text, "tarnwell_client_connections"), "1") << text;
  close(held);

  text = ScrapeWhen(R"(tarnwell_agent_exchange_duration_seconds_count{command="LOG"})",
                    std::to_string(total));
  const std::map<std::string, std::string> expected = {
      {R"(tarnwell_requests_total{outcome="match"})", "3"},
      {R"(tarnwell_requests_total{outcome="gone"})", "2"},
      {R"(tarnwell_requests_total{outcome="no-match"})", "5"},
      {R"(tarnwell_requests_total{outcome="passthrough"})", "2"},
      {R"(tarnwell_requests_total{outcome="unavailable"})", "0"},
      {R"(tarnwell_responses_total{code="2xx"})", "6"},
      {R"(tarnwell_responses_total{code="3xx"})", "3"},
      {R"(tarnwell_responses_total{code="4xx"})", "2"},
      {R"(tarnwell_responses_total{code="5xx"})", "1"},
      {R"(tarnwell_request_duration_seconds_count)", std::to_string(total)},
      {R"(tarnwell_request_duration_seconds_bucket{le="+Inf"})", std::to_string(total)},
      {R"(tarnwell_agent_exchange_duration_seconds_count{command="GET"})", std::to_string(total)},
      {R"(tarnwell_agent_exchange_duration_seconds_count{command="LOG"})", std::to_string(total)},
      {R"(tarnwell_agent_errors_total)", "2"},  // the two "bogus" answers
      {R"(tarnwell_backend_errors_total{status="502"})", "1"},
      {R"(tarnwell_backend_errors_total{status="504"})", "0"},
      {R"(tarnwell_websocket_tunnels)", "0"},
  };
  for (const auto& [sample, value] : expected)
    EXPECT_EQ(SampleValue(text, sample), value) << sample << " in\n" << text;
  // Seven requests went to the backend: each worker dialled, and reused what it kept.
  const int dialled = std::stoi(
      SampleValue(text, R"(tarnwell_backend_connections_total{reused="false"})").value_or("0"));
  const int reused = std::stoi(
      SampleValue(text, R"(tarnwell_backend_connections_total{reused="true"})").value_or("0"));
  EXPECT_EQ(dialled + reused, 7) << text;
  EXPECT_GE(dialled, 1);
  EXPECT_GE(reused, 1);
  EXPECT_GT(std::stod(SampleValue(text, "process_resident_memory_bytes").value_or("0")), 0);
  EXPECT_GT(std::stod(SampleValue(text, "process_start_time_seconds").value_or("0")), 1.6e9);

  const std::string file = home.path + "/scrape.txt";
  std::ofstream(file) << text;
  const std::string check = RunCommand("promtool check metrics < " + file + " 2>&1; echo rc=$?");
  EXPECT_TRUE(check.ends_with("rc=0\n")) << check;

  Prometheus prometheus(metricsPort);
  std::optional<std::string> seen;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && prometheus.Running()) {
    seen = prometheus.Query("sum(tarnwell_requests_total)");
    if (seen == std::to_string(total)) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(seen, std::to_string(total)) << prometheus.Log();
}

// With passthrough off a failed question is answered 503 and counted as unavailable; the failed
// reports count as agent errors too.
TEST_F(ProxyMetricsTest, CountsUnavailableWhenPassthroughIsOff) {
  Start("  passthrough_when_unavailable: false\n");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Get("/other").status, 503);
  const std::string text =
      ScrapeWhen(R"(tarnwell_agent_exchange_duration_seconds_count{command="LOG"})", "2");
  EXPECT_EQ(SampleValue(text, R"(tarnwell_requests_total{outcome="unavailable"})"), "2") << text;
  EXPECT_EQ(SampleValue(text, R"(tarnwell_responses_total{code="5xx"})"), "2");
  EXPECT_EQ(SampleValue(text, R"(tarnwell_agent_errors_total)"), "2");
  EXPECT_EQ(SampleValue(text, R"(tarnwell_backend_connections_total{reused="false"})"), "0");
}

// What the client spoils is answered, reported and counted as the client's, never as the
// backend's: a malformed chunk size is answered 400 on a connection that then closes; a client
// that leaves before its answer is complete (while the backend thinks, in the middle of its
// request body, or in the middle of the answer's) is reported 499 and one whose body stops coming
// 408, both counted as client aborts, with nothing sent in their place.
TEST_F(ProxyMetricsTest, ClientFaultsAreTheClients) {
  Start("  body_timeout_ms: 300\n");
  const struct {
    const char* name;
    std::string request;
    // The client closes its connection once the request is out, or (`afterHead`) once it has
    // the head of the answer, leaving its body unread.
    bool leave;
    int answer;  // the status the client gets; 0: none, the connection just ends
    int reported;
    bool afterHead = false;
  } cases[] = {
      {"malformed chunk size",
       "POST /page HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\nabc\r\n0\r\n\r\n",
       false, 400, 400},
      {"gone while the backend thinks", "GET /slow HTTP/1.1\r\nHost: example.com\r\n\r\n", true, 0,
       499},
      {"gone in the middle of the body",
       "POST /page HTTP/1.1\r\nHost: example.com\r\nContent-Length: 100\r\n\r\nabc", true, 0, 499},
      {"body stops coming",
       "POST /page HTTP/1.1\r\nHost: example.com\r\nContent-Length: 100\r\n\r\nabc", false, 0, 408},
      {"gone in the middle of the answer", "GET /huge HTTP/1.1\r\nHost: example.com\r\n\r\n", true,
       200, 499, true},
  };
  std::size_t logs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    if (c.afterHead) {
      std::string head;
      ReadUntil(fd, head,
                [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
      EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.answer) + " ")) << head;
    }
    if (!c.leave) {
      std::string got;
      ASSERT_TRUE(WaitClosed(fd, 5s, &got)) << "the connection stays open";
      if (c.answer == 0) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.answer) + " ")) << got;
        EXPECT_EQ(HeaderValue(got, "Connection"), "close") << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::string(web::StatusText(c.answer)))) << got;
      }
    }
    close(fd);
    // Each request is reported once it has ended: wait for its LOG line.
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && lines.size() <= logs; ++i) {
      lines.clear();
      for (const auto& l : agent.Lines())
        if (l.starts_with("LOG ")) lines.push_back(l);
      if (lines.size() <= logs) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(lines.size(), logs + 1);
    EXPECT_NE(lines.back().find("\"status_code\":" + std::to_string(c.reported) + ","),
              std::string::npos)
        << lines.back();
    ++logs;
  }
  const std::string text = ScrapeWhen(R"(tarnwell_client_aborts_total{status="499"})", "3");
  const std::map<std::string, std::string> expected = {
      {R"(tarnwell_client_aborts_total{status="499"})", "3"},
      {R"(tarnwell_client_aborts_total{status="408"})", "1"},
      {R"(tarnwell_backend_errors_total{status="502"})", "0"},
      {R"(tarnwell_backend_errors_total{status="504"})", "0"},
      {R"(tarnwell_backend_errors_total{status="500"})", "0"},
      // Only the 400 and the cut 200 had a status line; the others got none.
      {R"(tarnwell_responses_total{code="2xx"})", "1"},
      {R"(tarnwell_responses_total{code="4xx"})", "1"},
      {R"(tarnwell_responses_total{code="5xx"})", "0"},
  };
  for (const auto& [sample, value] : expected)
    EXPECT_EQ(SampleValue(text, sample), value) << sample << " in\n" << text;
}

// A websocket tunnel counts while it is open.
TEST_F(ProxyMetricsTest, CountsAnOpenWebsocketTunnel) {
  const std::string out = home.path + "/ws-backend.out";
  ChildProcess ws({"/usr/bin/python3", kPeers + "/backend.py", "--lifetime", "60"}, out);
  int wsPort = 0;
  for (int i = 0; i < 500 && wsPort == 0; ++i) {
    std::smatch m;
    const std::string events = ReadWholeFile(out);
    static const std::regex kListening(R"re("event": "listening", "port": (\d+))re");
    if (std::regex_search(events, m, kListening))
      wsPort = std::stoi(m[1].str());
    else
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(wsPort, 0) << ws.Output();
  // The agent says "bogus" to "/chat": passthrough to the websocket backend.
  port = FreePort();
  metricsPort = FreePort();
  home.WriteConfig("agent:\n  connect: " + agent.address + "\nforward:\n  port: " +
                   std::to_string(wsPort) + "\nproxy:\n  port: " + std::to_string(port) +
                   "\nmetrics:\n  listen: 127.0.0.1:" + std::to_string(metricsPort) + "\n");
  proc.emplace(home);
  ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  ASSERT_TRUE(proc->WaitListening(metricsPort)) << proc->Stderr();

  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  SendAll(fd,
          "GET /chat HTTP/1.1\r\nHost: app.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  const Response r = ReadResponse(fd, true);
  ASSERT_EQ(r.status, 101) << r.raw;
  std::string text = ScrapeWhen("tarnwell_websocket_tunnels", "1");
  EXPECT_EQ(SampleValue(text, "tarnwell_websocket_tunnels"), "1") << text;
  close(fd);
  text = ScrapeWhen("tarnwell_websocket_tunnels", "0");
  EXPECT_EQ(SampleValue(text, "tarnwell_websocket_tunnels"), "0") << text;
  EXPECT_EQ(SampleValue(text, "tarnwell_client_connections"), "0") << text;
}

// A metrics address that cannot be bound ends the start with status 1 and the listener's error.
TEST_F(ProxyMetricsTest, MetricsAddressInUseEndsTheStart) {
  int taken = 0;
  const int fd = ListenLoopback(1, taken);
  port = FreePort();
  home.WriteConfig("agent:\n  connect: " + agent.address +
                   "\nproxy:\n  port: " + std::to_string(port) +
                   "\nmetrics:\n  listen: 127.0.0.1:" + std::to_string(taken) + "\n");
  proc.emplace(home);
  EXPECT_EQ(proc->Wait(), 1);
  EXPECT_NE(proc->Stderr().find("listen tcp 127.0.0.1:" + std::to_string(taken) +
                                ": bind: address already in use"),
            std::string::npos)
      << proc->Stderr();
  close(fd);
}

}  // namespace
}  // namespace tarnwell::testing
