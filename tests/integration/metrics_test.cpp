// The metrics listener: its answers and limits, and the service listener's turns between
// pipelined requests; then the real tarnwell-proxy's metrics after a mix of requests, checked
// with promtool and scraped by a real Prometheus server, and scrapes sent many at a time beside
// proxied requests.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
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
#include "web/http/headers.h"  // StatusText
#include "web/http/status_text.h"
#include "web/server/service_listener.h"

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

// A metrics server on a free loopback port, serving on its own thread.
class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started =
        proxy::MetricsServer::Start("127.0.0.1:0", metrics, {[this] { return draining.load(); }});
    ASSERT_TRUE(started) << started.error().text;
    server = std::move(*started);
    port = server->Port();
  }

  proxy::Metrics metrics{1};
  std::atomic<bool> draining{false};
  std::unique_ptr<proxy::MetricsServer> server;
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

constexpr std::string_view kHealthz = "GET /healthz HTTP/1.1\r\nHost: m\r\n\r\n";

// One /healthz exchange on a connection kept open; gives the status.
int Healthz(int fd) {
  if (!SendAll(fd, kHealthz)) return 0;
  return ReadResponse(fd).status;
}

// At its connection limit the listener gives the place of the connection that has waited longest
// for a request to a new one, and closes a new one only while every connection it holds is in
// the middle of a request. Close ends the connections held and the listening socket.
TEST_F(MetricsServerTest, ANewConnectionTakesTheLongestIdlePlace) {
  // Eight scrapers keeping their connections between requests, as at the limit; the first asks
  // again last, so the second has waited longest.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(Connect(port));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(Healthz(held.back()), 200) << i;
  }
  ASSERT_EQ(Healthz(held[0]), 200);

  const int newcomer = Connect(port);
  ASSERT_GE(newcomer, 0);
  EXPECT_EQ(Healthz(newcomer), 200) << "a new connection at the limit is answered";
  EXPECT_TRUE(ClosedWithin(held[1], 5s)) << "the longest idle connection gave up its place";
  close(held[1]);
  held[1] = newcomer;
  for (int fd : held) EXPECT_FALSE(ClosedWithin(fd, 50ms));

  // Every connection is in a request (its head not complete): a new one is closed at once.
  for (int fd : held) ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);  // the listener has read what was sent
  const int refused = Connect(port);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(ClosedWithin(refused, 5s)) << "closed while no connection is idle";
  close(refused);
  // One request ends: its connection is idle, and the next new one takes its place.
  ASSERT_TRUE(SendAll(held[3], "Host: m\r\n\r\n"));
  EXPECT_EQ(ReadResponse(held[3]).status, 200);
  const int next = Connect(port);
  ASSERT_GE(next, 0);
  EXPECT_EQ(Healthz(next), 200);
  EXPECT_TRUE(ClosedWithin(held[3], 5s));
  close(held[3]);
  held[3] = next;

  server->Close();
  for (int fd : held) {
    EXPECT_TRUE(ClosedWithin(fd, 5s));
    close(fd);
  }
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !CanConnect(port);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "still listening after Close";
}

// A process that has handed its metrics socket over stops the listener from its reload thread:
// the listening socket closes and an idle connection with it, a request in the middle of its head
// is still answered (and its connection closed after it), and StopAccepting returns once that
// connection has ended, not at its limit.
TEST_F(MetricsServerTest, StopAcceptingAnswersTheRequestHeldAndClosesTheRest) {
  const int idle = Connect(port);
  const int busy = Connect(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(Healthz(idle), 200);
  ASSERT_TRUE(SendAll(busy, "GET /healthz HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);  // the listener has read what was sent

  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    server->StopAccepting(5s);
    returned = true;
  });
  EXPECT_TRUE(ClosedWithin(idle, 2s)) << "the idle connection is closed";
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !CanConnect(port);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "still listening after StopAccepting";
  EXPECT_FALSE(returned) << "returned while a request was held";

  ASSERT_TRUE(SendAll(busy, "Host: m\r\n\r\n"));
  const Response r = ReadResponse(busy);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(HeaderValue(r.head, "Connection"), "close");
  EXPECT_TRUE(ClosedWithin(busy, 2s));
  for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(returned) << "still waiting after the held connection ended";
  stopper.join();
  close(idle);
  close(busy);
}

// A connection kept after its answer is closed once it has waited five seconds for the next
// request.
TEST_F(MetricsServerTest, ClosesAnIdleConnectionAfterFiveSeconds) {
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Healthz(fd), 200);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(fd, 8s));
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 4s) << "closed before its time";
  close(fd);
}

// A handler that records the paths it serves, in order; the first request holds the listener's
// loop (its thread) until `release`, so that more arrives meanwhile.
class HoldingHandler final : public web::Handler {
 public:
  boost::asio::awaitable<void> ServeHTTP(web::ResponseWriter& w, web::Request& r) override {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = paths_.empty();
      paths_.push_back(r.url.path);
    }
    if (first) {
      holding = true;
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    }
    w.WriteHeader(200);
    co_await w.Write("x");
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  std::atomic<bool> holding{false}, release{false};

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Reads from `fd` until `count` ends of a response head have come (bounded in time, and ended
// early by `stop`).
bool ReadHeads(int fd, std::size_t count, std::chrono::milliseconds limit = 30s,
               const std::atomic<bool>* stop = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t seen = 0;
  std::string carry;
  char buf[65536];
  while (seen < count && std::chrono::steady_clock::now() < end && !(stop && *stop)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    std::string text = carry + std::string(buf, static_cast<std::size_t>(n));
    for (auto at = text.find("\r\n\r\n"); at != std::string::npos;
         at = text.find("\r\n\r\n", at + 4))
      ++seen;
    carry = text.substr(text.size() - std::min<std::size_t>(3, text.size()));
    if (carry.find("\r\n\r\n") != std::string::npos) carry.clear();
  }
  return seen >= count;
}

// Requests a client sends many at a time are served one per turn of the loop: a request of
// another connection that arrives meanwhile is served among the first few of them, not after
// what the connection has read of them.
TEST(ServiceListener, ServesOtherConnectionsBetweenPipelinedRequests) {
  boost::asio::io_context ioc{1};
  HoldingHandler handler;
  web::ServiceListenerOptions o;
  o.address = "127.0.0.1:0";
  o.server.handler = &handler;
  auto started = web::ServiceListener::Start(ioc, std::move(o));
  ASSERT_TRUE(started) << started.error().text;
  const int port = (*started)->Port();
  std::thread loop([&ioc] { ioc.run(); });

  constexpr std::size_t kPipelined = 500;
  std::string batch;
  for (std::size_t i = 0; i < kPipelined; ++i) batch += "GET /a HTTP/1.1\r\nHost: m\r\n\r\n";
  const int a = Connect(port);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(SendAll(a, batch));
  for (int i = 0; i < 500 && !handler.holding; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handler.holding);
  // All of the batch has been read with its first request; the other connection's request
  // arrives while that is served.
  const int b = Connect(port);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(SendAll(b, "GET /b HTTP/1.1\r\nHost: m\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  handler.release = true;

  EXPECT_EQ(ReadResponse(b).status, 200);
  EXPECT_TRUE(ReadHeads(a, kPipelined));
  const std::vector<std::string> paths = handler.Paths();
  const auto at = std::find(paths.begin(), paths.end(), "/b") - paths.begin();
  EXPECT_EQ(paths.size(), kPipelined + 1);
  // The other request takes a few turns of the loop (its accept, its read, its answer): a few of
  // the batch are served meanwhile, one per turn, where whole reads of them were before.
  EXPECT_LT(at, 16) << "the other connection's request waited for the batch";

  close(a);
  close(b);
  (*started)->Close();
  ioc.stop();
  loop.join();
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
  void Start(const std::string& yaml = "", int threads = 2) {
    port = FreePort();
    metricsPort = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  threads: " + std::to_string(threads) +
                     "\n  port: " + std::to_string(port) + "\n" + yaml +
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
      {R"(tarnwell_backend_errors_total{code="502"})", "1"},
      {R"(tarnwell_backend_errors_total{code="504"})", "0"},
      {R"(tarnwell_websocket_tunnels)", "0"},
  };
  for (const auto& [sample, value] : expected)
    EXPECT_EQ(SampleValue(text, sample), value) << sample << " in\n" << text;
  // Seven requests went to the backend: each worker dialled, and reused what it kept.
  const int dialled = std::stoi(
      SampleValue(text, R"(tarnwell_backend_exchanges_total{reused="false"})").value_or("0"));
  const int reused = std::stoi(
      SampleValue(text, R"(tarnwell_backend_exchanges_total{reused="true"})").value_or("0"));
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
  EXPECT_EQ(SampleValue(text, R"(tarnwell_backend_exchanges_total{reused="false"})"), "0");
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
  const std::string text = ScrapeWhen(R"(tarnwell_client_aborts_total{code="499"})", "3");
  const std::map<std::string, std::string> expected = {
      {R"(tarnwell_client_aborts_total{code="499"})", "3"},
      {R"(tarnwell_client_aborts_total{code="408"})", "1"},
      {R"(tarnwell_backend_errors_total{code="502"})", "0"},
      {R"(tarnwell_backend_errors_total{code="504"})", "0"},
      {R"(tarnwell_backend_errors_total{code="500"})", "0"},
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
  // The tunnel is counted out as its relay ends, the connection as its coroutine ends after it.
  text = ScrapeWhen("tarnwell_client_connections", "0");
  EXPECT_EQ(SampleValue(text, "tarnwell_client_connections"), "0") << text;
}

// Eight connections sending scrapes many at a time, each batch as soon as the last is answered,
// to a one-worker proxy holding 5,000 client connections (a scrape counts the descriptors), while
// new clients send their requests one after another: a hundred are answered within a bound far
// above what they take, because the scrapes are served on a thread of their own and a request at
// a time. (Served on the worker's loop, each turn of it served every batch whole, and a request
// needs several turns.) HEAD asks for the whole scrape without the body to read.
TEST_F(ProxyMetricsTest, ScrapesSentManyAtATimeDoNotHoldUpProxiedRequests) {
  constexpr std::size_t kHeld = 5000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);  // the proxy inherits it
  if (rl.rlim_cur < kHeld + 1000)
    GTEST_SKIP() << "needs " << kHeld + 1000 << " descriptors, the limit is " << rl.rlim_cur;
  Start("  max_connections: " + std::to_string(kHeld + 100) + "\n", 1);
  std::vector<int> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    const int fd = Connect(port);
    if (fd < 0) break;
    held.push_back(fd);
  }
  EXPECT_EQ(held.size(), kHeld) << "client connections held";

  constexpr std::size_t kBatch = 200;
  std::string batch;
  for (std::size_t i = 0; i < kBatch; ++i) batch += "HEAD /metrics HTTP/1.1\r\nHost: m\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i) {
    flood.emplace_back([&] {
      const int fd = Connect(metricsPort);
      for (int n = 0; fd >= 0 && !stop && n < 10000; ++n) {
        if (!SendAll(fd, batch) || !ReadHeads(fd, kBatch, 60s, &stop)) break;
        ++batches;
      }
      if (fd >= 0) close(fd);
    });
  }
  for (int i = 0; i < 1000 && batches < 8; ++i) std::this_thread::sleep_for(10ms);

  // Requests until a hundred are answered and the flood has answered eight more batches meanwhile.
  constexpr int kRequests = 100;
  const int first = batches;
  std::vector<double> ms;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((static_cast<int>(ms.size()) < kRequests || batches < first + 8) &&
         std::chrono::steady_clock::now() < deadline) {
    const auto t0 = std::chrono::steady_clock::now();
    // "Connection: close": the answer's end is seen at once, without waiting to see a close.
    const int status =
        Exchange(port, "GET /page HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
            .status;
    if (status != 200) break;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const int scraped = batches.load();
  stop = true;
  for (auto& t : flood) t.join();
  for (int fd : held) close(fd);
  EXPECT_GE(static_cast<int>(ms.size()), kRequests) << "answered within 20 s while scraped";
  EXPECT_GE(scraped, first + 8) << "the scrapes went on";
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    std::printf(
        "%zu client connections held; %zu proxied requests while scraped, median %.2f ms; "
        "%d batches of %zu scrapes\n",
        held.size(), ms.size(), ms[ms.size() / 2], scraped, kBatch);
  }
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
