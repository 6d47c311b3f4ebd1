#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "proxy/client/client.h"
#include "support/scripted_agent.h"

namespace tarnwell::client {
namespace {

using tarnwell::testing::AgentAction;
using tarnwell::testing::ScriptedAgent;

class MemorySink final : public logging::Sink {
 public:
  std::optional<std::string> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text.append(line);
    return std::nullopt;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> Matching(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  std::string text;
  std::mutex mu;
};

RedirectionRequest Get(std::string uri = "/x") {
  RedirectionRequest r;
  r.Host = "example.com";
  r.RequestURI = std::move(uri);
  r.Scheme = "http";
  return r;
}

AgentAction Answer(std::string line) { return AgentAction{std::move(line) + "\n"}; }

// A client and the single-threaded loop it runs on, with its log captured at debug level.
struct Harness {
  explicit Harness(ClientOptions options) {
    log = logging::FieldLogger(std::make_shared<logging::Logger>(sink, logging::kDebug));
    auto made = Client::New(log, options, ioc);
    if (made)
      client = std::move(*made);
    else
      error = made.error().text;
  }
  // Runs the loop until the call has ended (timer waits that outlive it stay queued).
  AgentResult Call(const AgentRequest& req) {
    auto f = boost::asio::co_spawn(ioc, client->Intercept(req), boost::asio::use_future);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
    ioc.restart();
    return f.get();
  }
  // Runs the loop, between calls, until `done` holds or 2 s have passed; whether it holds.
  bool RunUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      ioc.run_for(std::chrono::milliseconds(10));
      ioc.restart();
    }
    return done();
  }
  MemorySink sink;
  logging::FieldLogger log;
  boost::asio::io_context ioc;
  std::unique_ptr<Client> client;
  std::string error;
};

ClientOptions Options(const std::string& address, int64_t initial = 2, int64_t max = 30) {
  ClientOptions o;
  o.address = address;
  o.initialConnections = initial;
  o.maxConnections = max;
  o.timeout = std::chrono::milliseconds(2000);
  return o;
}

class AgentClientTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(UnixAndTcp, AgentClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

// Pooled connections are reused: two initial connections serve many sequential calls.
TEST_P(AgentClientTest, ReusesPooledConnections) {
  ScriptedAgent agent(GetParam(), [](const std::string& line, int) {
    if (line.find("\"/moved\"") != std::string::npos)
      return Answer(R"({"status_code":301,"location":"/new"})");
    return Answer("null");
  });
  Harness h(Options(agent.address));
  ASSERT_TRUE(h.client) << h.error;
  EXPECT_EQ(h.client->IdleCount(), 2u);
  for (int i = 0; i < 5; ++i) {
    const AgentResult r = h.Call(Get(i == 2 ? "/moved" : "/x"));
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.response.has_value(), i == 2);
  }
  EXPECT_EQ(h.Call(Get("/moved")).response, (RedirectionResponse{301, "/new"}));
  EXPECT_EQ(agent.Accepted(), 2);
  EXPECT_EQ(h.client->IdleCount(), 2u);
  EXPECT_EQ(agent.Lines().size(), 6u);
  EXPECT_EQ(
      agent.Lines()[0],
      R"(GET {"use_json":true,"host":"example.com","request_uri":"/x","user_agent":"","referer":"","scheme":"http"})");
  EXPECT_EQ(h.sink.Matching("DEBU got response from the agent").size(), 6u);
}

// The agent restarts: the three idle connections it closed are dropped as soon as the loop runs,
// without a request having to find them stale, and the next call dials a new connection.
TEST_P(AgentClientTest, AgentRestartDropsTheIdleConnectionsItClosed) {
  ScriptedAgent agent(GetParam(), [](const std::string&, int) { return Answer("null"); });
  Harness h(Options(agent.address, 3));
  ASSERT_TRUE(h.client) << h.error;
  for (int i = 0; i < 100 && agent.Accepted() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  agent.Stop();
  agent.Start();
  EXPECT_TRUE(h.RunUntil([&] { return h.client->IdleCount() == 0; }));
  h.sink.text.clear();
  const AgentResult r = h.Call(Get());
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_FALSE(r.response.has_value());
  const auto tries = h.sink.Matching("DEBU trying to pass request to agent");
  ASSERT_EQ(tries.size(), 1u) << h.sink.text;
  EXPECT_NE(tries[0].find("remaining_tries=0"), std::string::npos) << tries[0];
  EXPECT_EQ(h.sink.Matching("ERRO ").size(), 0u) << h.sink.text;
  EXPECT_EQ(h.client->IdleCount(), 1u);
  EXPECT_EQ(agent.Accepted(), 4);  // three before the restart, one after
}

// Stale connections that a call takes before the loop has seen them closed fail one after the
// other, and with the agent down the last attempt cannot connect.
TEST_P(AgentClientTest, StaleConnectionsWithTheAgentDown) {
  ScriptedAgent agent(GetParam(), [](const std::string&, int) { return Answer("null"); });
  Harness h(Options(agent.address, 2));
  ASSERT_TRUE(h.client) << h.error;
  agent.Stop();
  const AgentResult r = h.Call(Get());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->starts_with("could not get connection from pool: dial ")) << *r.error;
  EXPECT_NE(r.error->find("connect: "), std::string::npos) << *r.error;
  // Each stale connection either failed its exchange (one error entry) or was dropped by the loop
  // before it was taken; either way one attempt more than the exchanges tried.
  const std::size_t tries = h.sink.Matching("DEBU trying to pass request to agent").size();
  EXPECT_GE(tries, 1u);
  EXPECT_LE(tries, 3u);
  EXPECT_EQ(h.sink.Matching("ERRO [client] ").size(), tries) << h.sink.text;  // + the report
  EXPECT_EQ(h.client->IdleCount(), 0u);
}

// Every answer fits neither form: each connection is closed, and the LOG line goes out again on
// every attempt.
TEST_P(AgentClientTest, EveryAnswerInvalid) {
  ScriptedAgent agent(GetParam(), [](const std::string&, int) { return Answer("bogus"); });
  Harness h(Options(agent.address, 2));
  ASSERT_TRUE(h.client) << h.error;
  ErrorLogRequest log;
  log.StatusCode = 502;
  log.Host = "example.com";
  const AgentResult r = h.Call(log);
  EXPECT_EQ(r.error, "no connections available, last error: invalid reply from agent: bogus");
  EXPECT_EQ(h.client->IdleCount(), 0u);
  const auto lines = agent.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines)
    EXPECT_TRUE(l.starts_with(R"(LOG {"use_json":true,"status_code":502,)"));
  // The agent sees all three connections closed.
  for (int i = 0; i < 100 && agent.Closed() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.Closed(), 3);
}

// Half a line and then the connection closes: EOF, on every connection.
TEST_P(AgentClientTest, HalfALineThenClose) {
  ScriptedAgent agent(GetParam(), [](const std::string&, int) {
    return AgentAction{R"({"status_co)", true};
  });
  Harness h(Options(agent.address, 0));
  ASSERT_TRUE(h.client) << h.error;
  const AgentResult r = h.Call(Get());
  EXPECT_EQ(r.error, "no connections available, last error: could not read from agent: EOF");
  EXPECT_EQ(h.sink.Matching("ERRO [client] could not read from agent: EOF").size(), 1u);
}

// An agent that never answers is cut off by the call's time limit.
TEST_P(AgentClientTest, SilentAgentHitsTheTimeLimit) {
  ScriptedAgent agent(GetParam(), [](const std::string&, int) {
    return AgentAction{"", false, true};
  });
  ClientOptions o = Options(agent.address, 3);
  o.timeout = std::chrono::milliseconds(300);
  Harness h(o);
  ASSERT_TRUE(h.client) << h.error;
  const auto start = std::chrono::steady_clock::now();
  const AgentResult r = h.Call(Get());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error,
            "no connections available, last error: could not read from agent: i/o timeout");
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "one time limit per call, not per attempt";
  EXPECT_EQ(h.client->IdleCount(), 2u) << "only the connection that timed out is dropped";
}

// More calls at once than the pool holds: each dials its own, the queue fills to the maximum and
// the rest are closed.
TEST_P(AgentClientTest, MoreConcurrentCallsThanTheMaximum) {
  ScriptedAgent agent(GetParam(), [](const std::string&, int) {
    AgentAction a = Answer("null");
    a.delayMs = 100;
    return a;
  });
  Harness h(Options(agent.address, 0, 2));
  ASSERT_TRUE(h.client) << h.error;
  std::vector<std::future<AgentResult>> calls;
  const RedirectionRequest req = Get();
  for (int i = 0; i < 5; ++i)
    calls.push_back(
        boost::asio::co_spawn(h.ioc, h.client->Intercept(req), boost::asio::use_future));
  // Not until the loop runs out of work: the idle connections' watches keep it busy.
  EXPECT_TRUE(h.RunUntil([&] {
    return std::all_of(calls.begin(), calls.end(), [](const auto& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }));
  for (auto& f : calls) EXPECT_EQ(f.get().error, std::nullopt);
  EXPECT_EQ(agent.Accepted(), 5);
  EXPECT_EQ(h.client->IdleCount(), 2u);
  for (int i = 0; i < 100 && agent.Closed() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.Closed(), 3);
}

// Answer lines at and over the length limit, and bytes after an answer's line feed. A line over
// the limit fails the call at the limit, without asking again on the other idle connection, and
// that connection is closed; an answer followed by more bytes stands, and its connection is closed.
TEST_P(AgentClientTest, AnswerLineLimitAndBytesAfterTheAnswer) {
  // A legacy answer line of `length` bytes, its line feed included.
  const auto redirectLine = [](std::size_t length) {
    return "301|/" + std::string(length - 6, 'x') + "\n";
  };
  const std::string tooLong =
      "no connections available, last error: could not read from agent: answer line too long";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::size_t> locationLength;  // a redirect with a location this long
    std::optional<std::string> error;
    std::size_t idleAfter;  // of the two idle connections
  };
  const std::vector<Case> cases = {
      {"one line", "null\n", {}, {}, 2},
      {"a second line", "null\nnull\n", {}, {}, 1},
      {"half a line more", "null\n301|/x", {}, {}, 1},
      {"many reads, then more", redirectLine(5000) + "null\n", 4995, {}, 1},
      {"at the limit", redirectLine(kMaxAnswerLine), kMaxAnswerLine - 5, {}, 2},
      {"over the limit", redirectLine(kMaxAnswerLine + 1), {}, tooLong, 1},
      {"at the limit without a line feed", std::string(kMaxAnswerLine, 'x'), {}, tooLong, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(GetParam(), [&](const std::string&, int) { return AgentAction{c.bytes}; });
    Harness h(Options(agent.address, 2));
    ASSERT_TRUE(h.client) << h.error;
    const AgentResult r = h.Call(Get());
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.response.has_value(), c.locationLength.has_value());
    if (r.response && c.locationLength) {
      EXPECT_EQ(r.response->StatusCode, 301);
      EXPECT_EQ(r.response->Location.size(), *c.locationLength);
    }
    EXPECT_EQ(h.client->IdleCount(), c.idleAfter);
    EXPECT_EQ(agent.Lines().size(), 1u);
  }
}

// An agent that ends the connection as soon as it has answered: the end of stream may come in the
// same readiness event as the answer, and the watch still sees it, so the connection leaves the
// pool before a call can take it, and the next call dials without an error.
TEST_P(AgentClientTest, EndOfStreamRightAfterTheAnswerDropsTheConnection) {
  ScriptedAgent agent(GetParam(), [](const std::string&, int) {
    return AgentAction{"null\n", true};
  });
  Harness h(Options(agent.address, 1));
  ASSERT_TRUE(h.client) << h.error;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.Call(Get()).error, std::nullopt);
    EXPECT_TRUE(h.RunUntil([&] { return h.client->IdleCount() == 0; }));
  }
  EXPECT_EQ(agent.Accepted(), 3);
  EXPECT_TRUE(h.sink.Matching("ERRO ").empty()) << h.sink.text;
}

// Input that reached an idle connection while the loop ran nothing, so that the call which takes
// the connection runs before the watch has read it: a late line feed, or a second answer to the
// question before. The call refuses that connection before writing on it and asks on a new one:
// its answer is its own, never the stray input.
TEST_P(AgentClientTest, InputThatCameWhileIdleIsNeverTheNextAnswer) {
  struct Case {
    std::string name;
    std::string stray;
  };
  const std::vector<Case> cases = {
      {"a lone line feed", "\n"},
      {"a second answer", R"({"status_code":302,"location":"/first"})"
                          "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(GetParam(), [&](const std::string& line, int) {
      const bool first = line.find("\"/first\"") != std::string::npos;
      AgentAction a = Answer(std::string(R"({"status_code":302,"location":")") +
                             (first ? "/first" : "/second") + "\"}");
      if (first) {
        a.later = c.stray;
        a.laterDelayMs = 20;
      }
      return a;
    });
    Harness h(Options(agent.address, 1));
    ASSERT_TRUE(h.client) << h.error;
    const AgentResult first = h.Call(Get("/first"));
    ASSERT_TRUE(first.response.has_value()) << first.error.value_or("");
    EXPECT_EQ(first.response->Location, "/first");
    for (int i = 0; i < 200 && agent.LaterWritten() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(agent.LaterWritten(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // on its way over TCP
    const AgentResult second = h.Call(Get("/second"));
    EXPECT_EQ(second.error, std::nullopt);
    EXPECT_EQ(second.response ? second.response->Location : "no redirect", "/second");
    // Asked once, on a second connection; nothing was written on the one the stray came on.
    const auto lines = agent.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"/second\""), std::string::npos) << lines[1];
    EXPECT_EQ(agent.Accepted(), 2);
    EXPECT_EQ(h.client->IdleCount(), 1u);
    EXPECT_EQ(
        h.sink.Matching("ERRO [client] could not read from agent: bytes before the request line")
            .size(),
        1u)
        << h.sink.text;
  }
}

// A request line longer than the socket takes at once (a long URI, escaped) goes out whole, the
// rest of it as the agent reads, and the connection stays in step for the next call.
TEST_P(AgentClientTest, RequestLineLongerThanTheSocketBuffer) {
  ScriptedAgent agent(GetParam(), [](const std::string&, int) { return Answer("null"); });
  Harness h(Options(agent.address, 1));
  ASSERT_TRUE(h.client) << h.error;
  const RedirectionRequest big = Get("/" + std::string(4u << 20, 'u') + "\"\\\n");
  std::string expected;
  protocol::AppendRequestLine(expected, big);
  ASSERT_EQ(expected.back(), '\n');
  expected.pop_back();
  const AgentResult r = h.Call(big);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(h.Call(Get("/after")).error, std::nullopt);
  const auto lines = agent.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0] == expected)
      << "got " << lines[0].size() << " bytes, not " << expected.size();
  EXPECT_NE(lines[1].find("\"/after\""), std::string::npos) << lines[1];
  EXPECT_EQ(agent.Accepted(), 1);
}

TEST(AgentClientStartTest, PoolCreationFailures) {
  char tmpl[] = "/tmp/tarnwell-noagent-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string missing = dir + "/none.sock";
  {
    // No agent running: logged, then the client starts with an empty pool.
    Harness h(Options(missing, 2, 30));
    ASSERT_TRUE(h.client) << h.error;
    const auto errors = h.sink.Matching("ERRO [client] pool error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "ERRO [client] pool error: factory is not able to fill the pool: dial unix " +
                  missing + ": connect: no such file or directory ");
    const AgentResult r = h.Call(Get());
    EXPECT_EQ(r.error, "could not get connection from pool: dial unix " + missing +
                           ": connect: no such file or directory");
    EXPECT_EQ(h.sink.Matching("DEBU trying to pass request to agent").size(), 1u);
  }
  {
    Harness h(Options(missing, 5, 3));
    ASSERT_TRUE(h.client);
    EXPECT_EQ(h.sink.Matching("ERRO [client] pool error: invalid capacity settings").size(), 1u);
  }
  {
    Harness h(Options(missing, 0, 0));
    EXPECT_FALSE(h.client);
    EXPECT_EQ(h.error, "invalid capacity settings");
  }
  {
    // An address without "/" is TCP; an empty one fails every connect.
    Harness h(Options("", 0, 1));
    ASSERT_TRUE(h.client);
    const AgentResult r = h.Call(Get());
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("could not get connection from pool: dial tcp : "))
        << *r.error;
  }
  rmdir(dir.c_str());
}

// An address too long for a Unix socket path fails like any dial: logged at start-up, then each
// call fails with the dial error; the process goes on.
TEST(AgentClientStartTest, UnixPathTooLongIsADialError) {
  struct Case {
    std::size_t length;
    std::string cause;
  };
  // sun_path holds 108 bytes, its terminating NUL included.
  const std::vector<Case> cases = {{107, "no such file or directory"},
                                   {108, "file name too long"},
                                   {4096, "file name too long"}};
  for (const Case& c : cases) {
    std::string path = "/nonexistent-dir/";
    path.append(c.length - path.size(), 'x');
    Harness h(Options(path, 2, 30));
    ASSERT_TRUE(h.client) << h.error;
    const std::string dialError = "dial unix " + path + ": connect: " + c.cause;
    EXPECT_EQ(h.sink.Matching("ERRO [client] pool error: ").size(), 1u) << c.length;
    EXPECT_NE(h.sink.text.find("pool error: factory is not able to fill the pool: " + dialError),
              std::string::npos)
        << c.length;
    EXPECT_EQ(h.Call(Get()).error, "could not get connection from pool: " + dialError) << c.length;
  }
}

// A TCP address is a host and a port: a name is looked up and its addresses tried in turn (an agent
// on 127.0.0.1 is found through "localhost", whichever address that names first), and each
// failure reads as a dial's.
TEST(AgentClientStartTest, TcpAddresses) {
  ScriptedAgent agent(true, [](const std::string&, int) { return Answer("null"); });
  const std::string port = agent.address.substr(agent.address.rfind(':') + 1);
  {
    Harness h(Options("localhost:" + port, 1, 1));
    ASSERT_TRUE(h.client) << h.error;
    EXPECT_EQ(h.client->IdleCount(), 1u);
    EXPECT_EQ(h.Call(Get()).error, std::nullopt);
  }
  // A port that nothing listens on: bound and closed again.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  close(s);
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {closed, "dial tcp " + closed + ": connect: connection refused"},
  };
  for (const auto& [address, dialError] : failures) {
    Harness h(Options(address, 0, 1));
    ASSERT_TRUE(h.client) << h.error;
    EXPECT_EQ(h.Call(Get()).error, "could not get connection from pool: " + dialError) << address;
  }
}

// A client on an event loop that runs on a thread of its own, as each worker of the proxy has.
struct RunningWorker {
  RunningWorker(const ClientOptions& options, std::shared_ptr<ClientShared> shared)
      : log(std::make_shared<logging::Logger>(sink, logging::kDebug)),
        client(*Client::New(log, options, ioc, std::move(shared))),
        thread([this] { ioc.run(); }) {}
  ~RunningWorker() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
  std::future<AgentResult> Start(const AgentRequest& req) {
    return boost::asio::co_spawn(ioc, client->Intercept(req), boost::asio::use_future);
  }
  std::size_t IdleCount() {
    auto done = std::make_shared<std::promise<std::size_t>>();
    auto f = done->get_future();
    boost::asio::post(ioc, [this, done] { done->set_value(client->IdleCount()); });
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : 999;
  }

  MemorySink sink;
  logging::FieldLogger log;
  boost::asio::io_context ioc;
  std::unique_ptr<Client> client;  // made before the guard: New runs the loop until it is done
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      ioc.get_executor()};
  std::thread thread;
};

AgentResult Await(std::future<AgentResult>& f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    AgentResult r;
    r.error = "<test: no result within 20 s>";
    return r;
  }
  return f.get();
}

// The clients of two workers share the limit on open agent connections: ten concurrent calls
// over a limit of two all succeed, one after the other as connections come back, and the agent
// never has more than two exchanges in progress.
TEST(AgentClientLimitTest, CallsWaitForASlotSharedByTheWorkers) {
  std::atomic<int> inFlight{0}, maxInFlight{0};
  ScriptedAgent agent(false, [&](const std::string&, int) {
    const int now = ++inFlight;
    for (int seen = maxInFlight; now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inFlight;
    return Answer("null");
  });
  ClientOptions o = Options(agent.address, 0, 30);
  o.maxOpenConnections = 2;
  o.timeout = std::chrono::milliseconds(10000);
  const auto shared = NewClientShared(o);
  RunningWorker a(o, shared), b(o, shared);
  ASSERT_TRUE(a.client && b.client);
  const RedirectionRequest req = Get();
  std::vector<std::future<AgentResult>> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(a.Start(req));
    calls.push_back(b.Start(req));
  }
  for (auto& f : calls) EXPECT_EQ(Await(f).error, std::nullopt);
  EXPECT_EQ(agent.Lines().size(), 10u);
  EXPECT_EQ(maxInFlight, 2);
  EXPECT_LE(a.IdleCount() + b.IdleCount(), 2u);
}

// A call that finds every slot taken fails when its time limit passes; once the slot is idle on
// the other worker, that worker gives it up for the next call.
TEST(AgentClientLimitTest, WaitEndsAtTheTimeLimitAndIdleSlotsMove) {
  ScriptedAgent agent(false, [](const std::string& line, int) {
    AgentAction a = Answer("null");
    if (line.find("\"/slow\"") != std::string::npos) a.delayMs = 1000;
    return a;
  });
  ClientOptions slow = Options(agent.address, 0, 30);
  slow.maxOpenConnections = 1;
  slow.timeout = std::chrono::milliseconds(10000);
  ClientOptions quick = slow;
  quick.timeout = std::chrono::milliseconds(300);
  const auto shared = NewClientShared(slow);
  RunningWorker a(slow, shared), b(quick, shared);
  ASSERT_TRUE(a.client && b.client);

  const RedirectionRequest slowReq = Get("/slow"), req = Get();
  auto holding = a.Start(slowReq);
  for (int i = 0; i < 200 && agent.Lines().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto waiting = b.Start(req);
  EXPECT_EQ(Await(waiting).error,
            "could not get connection from pool: all 1 connections to the agent are in use: i/o "
            "timeout");
  EXPECT_EQ(Await(holding).error, std::nullopt);
  EXPECT_EQ(a.IdleCount(), 1u);

  auto next = b.Start(req);
  EXPECT_EQ(Await(next).error, std::nullopt);
  EXPECT_EQ(a.IdleCount(), 0u);
  EXPECT_EQ(b.IdleCount(), 1u);
  EXPECT_EQ(agent.Accepted(), 2);
}

// The clients of `n` workers made together, as start-up makes them, each on a loop that then runs
// on a thread of its own.
struct RunningWorkers {
  RunningWorkers(const ClientOptions& options, std::size_t n)
      : log(std::make_shared<logging::Logger>(sink, logging::kDebug)) {
    std::vector<boost::asio::io_context*> ptrs;
    for (std::size_t i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<boost::asio::io_context>(1));
      ptrs.push_back(loops.back().get());
    }
    auto made = Client::NewForWorkers(log, options, ptrs);
    if (made)
      clients = std::move(*made);
    else
      error = made.error().text;
    for (auto& l : loops) {
      guards.emplace_back(l->get_executor());
      threads.emplace_back([l = l.get()] { l->run(); });
    }
  }
  ~RunningWorkers() {
    guards.clear();
    for (auto& l : loops) l->stop();
    for (auto& t : threads) t.join();
  }
  // The request is held by the spawned function, which lives as long as the call it makes: the
  // call reads it after Start has returned, on the worker's thread.
  std::future<AgentResult> Start(std::size_t worker, RedirectionRequest req) {
    return boost::asio::co_spawn(
        *loops[worker],
        [client = clients[worker].get(), req = std::move(req)]()
            -> boost::asio::awaitable<AgentResult> { co_return co_await client->Intercept(req); },
        boost::asio::use_future);
  }
  // Each worker's idle connections, read on its own loop.
  std::vector<std::size_t> Idle() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto done = std::make_shared<std::promise<std::size_t>>();
      auto f = done->get_future();
      boost::asio::post(*loops[i], [this, i, done] { done->set_value(clients[i]->IdleCount()); });
      out.push_back(f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get()
                                                                                      : 999);
    }
    return out;
  }
  std::size_t TotalIdle() {
    std::size_t n = 0;
    for (std::size_t k : Idle()) n += k;
    return n;
  }

  MemorySink sink;
  logging::FieldLogger log;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<std::unique_ptr<Client>> clients;
  std::string error;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

// Waits, bounded, until the agent has as many connections open as `want`; gives the number then.
int SettleOpen(const ScriptedAgent& agent, int want) {
  for (int i = 0; i < 150 && agent.Accepted() - agent.Closed() != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return agent.Accepted() - agent.Closed();
}

// Waits, bounded, until the agent has accepted `want` connections (a connect completes before the
// agent's accept); gives the number then.
int SettleAccepted(const ScriptedAgent& agent, int want) {
  for (int i = 0; i < 150 && agent.Accepted() < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return agent.Accepted();
}

// The pool sizes are the process's, on one worker as on four: the connections dialled at start,
// the idle connections kept after a burst of calls, and the one debug entry of the filling with
// the configured sizes.
class AgentClientWorkersTest : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Workers, AgentClientWorkersTest, ::testing::Values(1u, 4u),
                         [](const auto& info) { return "Workers" + std::to_string(info.param); });

TEST_P(AgentClientWorkersTest, PoolSizesAreTotalsForTheProcess) {
  const std::size_t workers = GetParam();
  ScriptedAgent agent(false, [](const std::string&, int) {
    AgentAction a = Answer("null");
    a.delayMs = 50;  // so that the calls of a burst overlap
    return a;
  });
  struct Case {
    int64_t initial, max;
    int burst;         // calls at once, spread over the workers in turn
    std::size_t idle;  // idle connections in all, at start and after the burst
    int acceptedAtStart;
  };
  const std::vector<Case> cases = {
      {1, 30, 0, 1, 1}, {3, 30, 0, 3, 3}, {16, 30, 0, 16, 16},
      {1, 1, 12, 1, 1}, {0, 3, 12, 3, 0}, {2, 2, 12, 2, 2},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.initial) + "/" + std::to_string(c.max);
    const int acceptedBefore = agent.Accepted();
    ClientOptions o = Options(agent.address, c.initial, c.max);
    o.timeout = std::chrono::milliseconds(10000);
    RunningWorkers w(o, workers);
    ASSERT_EQ(w.clients.size(), workers) << name << ": " << w.error;
    EXPECT_EQ(SettleAccepted(agent, acceptedBefore + c.acceptedAtStart) - acceptedBefore,
              c.acceptedAtStart)
        << name;
    const std::vector<std::size_t> atStart = w.Idle();
    EXPECT_EQ(std::accumulate(atStart.begin(), atStart.end(), std::size_t{0}),
              static_cast<std::size_t>(c.initial))
        << name;
    EXPECT_LE(*std::max_element(atStart.begin(), atStart.end()) -
                  *std::min_element(atStart.begin(), atStart.end()),
              1u)
        << name << ": shared out evenly";
    const auto fills = w.sink.Matching("DEBU [client] filling the pool");
    ASSERT_EQ(fills.size(), 1u) << name << "\n" << w.sink.text;
    EXPECT_NE(fills[0].find("initial_size=" + std::to_string(c.initial)), std::string::npos)
        << fills[0];
    EXPECT_NE(fills[0].find("max_size=" + std::to_string(c.max)), std::string::npos) << fills[0];
    EXPECT_TRUE(w.sink.Matching("ERRO").empty()) << name << "\n" << w.sink.text;

    std::vector<std::future<AgentResult>> calls;
    for (int i = 0; i < c.burst; ++i) calls.push_back(w.Start(i % workers, Get()));
    for (auto& f : calls) EXPECT_EQ(Await(f).error, std::nullopt) << name;
    EXPECT_EQ(w.TotalIdle(), c.idle) << name;
    EXPECT_EQ(SettleOpen(agent, static_cast<int>(c.idle)), static_cast<int>(c.idle)) << name;
  }
}

// A fill that fails is one failure of the process: every connection already made is closed, on
// every worker; the error is logged once, the pool is made once more with an initial size of 0,
// and every worker starts empty. A maximum below 1 makes no client at all.
TEST_P(AgentClientWorkersTest, FailedFillIsOneFailureOfTheProcess) {
  const std::size_t workers = GetParam();
  ScriptedAgent agent(false, [](const std::string&, int) { return Answer("null"); });
  const std::string missing = agent.address + ".none";
  struct Case {
    std::string name, address;
    int64_t initial, max, maxOpen;
    std::string poolError;  // empty: no client is made
    std::string error;      // when no client is made
    int accepted;           // connections the agent saw, all closed again
  };
  const std::vector<Case> cases = {
      {"agent down", missing, 2, 30, 256,
       "factory is not able to fill the pool: dial unix " + missing +
           ": connect: no such file or directory",
       "", 0},
      // Two connections are made (on two workers when there are four), the third cannot be.
      {"cut off by the connection limit", agent.address, 3, 30, 2,
       "factory is not able to fill the pool: all 2 connections to the agent are in use", "", 2},
      {"initial above the maximum", agent.address, 5, 3, 256, "invalid capacity settings", "", 0},
      {"no maximum", agent.address, 0, 0, 256, "invalid capacity settings",
       "invalid capacity settings", 0},
  };
  for (const Case& c : cases) {
    const int acceptedBefore = agent.Accepted();
    ClientOptions o = Options(c.address, c.initial, c.max);
    o.maxOpenConnections = c.maxOpen;
    RunningWorkers w(o, workers);
    EXPECT_EQ(w.sink.Matching("ERRO [client] pool error: "),
              std::vector<std::string>{"ERRO [client] pool error: " + c.poolError + " "})
        << c.name;
    const auto fills = w.sink.Matching("DEBU [client] filling the pool");
    ASSERT_EQ(fills.size(), 2u) << c.name << "\n" << w.sink.text;
    EXPECT_NE(fills[1].find("initial_size=0 "), std::string::npos) << fills[1];
    EXPECT_EQ(SettleAccepted(agent, acceptedBefore + c.accepted) - acceptedBefore, c.accepted)
        << c.name;
    EXPECT_EQ(SettleOpen(agent, 0), 0) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(w.clients.empty()) << c.name;
      EXPECT_EQ(w.error, c.error) << c.name;
      continue;
    }
    ASSERT_EQ(w.clients.size(), workers) << c.name << ": " << w.error;
    EXPECT_EQ(w.TotalIdle(), 0u) << c.name;
  }
}

// A worker whose share of the idle connections is 0 closes its connection after every exchange,
// as a pool closes those beyond its maximum; the others keep theirs.
TEST(AgentClientWorkersShareTest, WorkerWithoutAShareKeepsNoIdleConnection) {
  ScriptedAgent agent(false, [](const std::string&, int) { return Answer("null"); });
  RunningWorkers w(Options(agent.address, 0, 3), 4);
  ASSERT_EQ(w.clients.size(), 4u) << w.error;
  for (std::size_t worker : {3u, 3u, 3u, 0u, 0u}) {
    auto f = w.Start(worker, Get());
    EXPECT_EQ(Await(f).error, std::nullopt) << worker;
  }
  // Three connections for the three calls of the last worker, one for the two of the first.
  EXPECT_EQ(SettleAccepted(agent, 4), 4);
  EXPECT_EQ(w.Idle(), (std::vector<std::size_t>{1, 0, 0, 0}));
  EXPECT_EQ(SettleOpen(agent, 1), 1);
}

// Failed calls are reported at most once per interval, with the number of failures since the last
// report.
TEST(AgentClientReporterTest, ThrottlesReports) {
  char tmpl[] = "/tmp/tarnwell-noagent-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  struct Step {
    int atSeconds;
    std::optional<int> reportedOccurrences;
  };
  struct Case {
    int64_t interval;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {60, {{0, 1}, {10, {}}, {30, {}}, {61, 3}, {62, {}}, {120, {}}, {121, 3}}},
      {0, {{0, 1}, {0, 1}, {5, 1}}},
  };
  for (const Case& c : cases) {
    ClientOptions o = Options(dir + "/none.sock", 0, 1);
    o.errorLogInterval = c.interval;
    Harness h(o);
    ASSERT_TRUE(h.client);
    const auto base = std::chrono::system_clock::now();
    int at = 0;
    h.client->SetClock([&] { return base + std::chrono::seconds(at); });
    for (const Step& s : c.steps) {
      at = s.atSeconds;
      h.sink.text.clear();
      EXPECT_TRUE(h.Call(Get()).error.has_value());
      const auto reports =
          h.sink.Matching("ERRO [client] intercept error: could not get connection");
      if (s.reportedOccurrences) {
        ASSERT_EQ(reports.size(), 1u) << "interval " << c.interval << " at " << at;
        EXPECT_NE(reports[0].find("occurences=" + std::to_string(*s.reportedOccurrences)),
                  std::string::npos)
            << reports[0];
        EXPECT_NE(reports[0].find("pool_conns=0"), std::string::npos) << reports[0];
      } else {
        EXPECT_EQ(reports.size(), 0u) << "interval " << c.interval << " at " << at;
      }
    }
  }
  // A successful call between failures neither reports nor resets the count; the exact second
  // boundary: 59.9 s refused, 60 s allowed.
  ClientOptions o = Options(dir + "/none.sock", 0, 1);
  Harness h(o);
  const auto base = std::chrono::system_clock::now();
  auto now = base;
  h.client->SetClock([&] { return now; });
  h.Call(Get());
  EXPECT_FALSE(h.client->canLogError(base + std::chrono::milliseconds(59900)));
  EXPECT_TRUE(h.client->canLogError(base + std::chrono::seconds(60)));
  EXPECT_FALSE(h.client->canLogError(base - std::chrono::seconds(1))) << "clock set back";
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tarnwell::client

namespace tarnwell::client {
namespace {

// A write the agent cannot take fails the exchange with the write's own error text, logged as
// "[client] " and that text, with nothing wrapped around it.
TEST(AgentClientWriteTest, FailedWriteGivesItsOwnError) {
  // Every connection is accepted and shut for reading at once: writes to it fail with EPIPE,
  // and nothing ever arrives on it to read.
  std::atomic<int> shut{0};
  testing::ScriptedPeer agent(
      [&](testing::PeerConnection& c) {
        c.ShutdownRead();
        ++shut;
        c.Hold(std::chrono::seconds(30));
      },
      testing::ScriptedPeer::Listen::Unix());
  const std::string& path = agent.address;
  {
    Harness h(Options(path, 1));
    ASSERT_TRUE(h.client) << h.error;
    // The pooled connection is shut before the call writes on it.
    for (int i = 0; i < 500 && shut == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(shut, 1);
    const AgentResult r = h.Call(Get());
    ASSERT_TRUE(r.error.has_value());
    const auto errors = h.sink.Matching("ERRO [client] ");
    ASSERT_FALSE(errors.empty()) << h.sink.text;
    EXPECT_TRUE(errors.front().starts_with("ERRO [client] broken pipe")) << errors.front();
    EXPECT_EQ(h.sink.text.find("write to agent"), std::string::npos) << h.sink.text;
  }
}

}  // namespace
}  // namespace tarnwell::client
