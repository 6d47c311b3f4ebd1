// The real tarnwell-proxy and its agent: answers that cannot go out as they are, the agent's
// address and connections, configured time limits, and failure reports of a process with several
// workers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {

namespace {

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

class AgentProxyTest : public ::testing::Test {
 protected:
  // Starts the proxy with the agent at `agentAddress` (the scripted agent when empty) and `yaml`
  // added under the top level. Fails the test when it does not listen.
  void Start(const std::string& yaml, std::string agentAddress = "",
             std::vector<std::string> args = {}) {
    if (agentAddress.empty()) agentAddress = agent.address;
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agentAddress +
                     "\nforward:\n  port: " + std::to_string(backend.port) +
                     "\nproxy:\n  port: " + std::to_string(port) + "\n" + yaml);
    proc.emplace(home, std::move(args));
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }

  std::mutex mu;  // guards the script; first so that it outlives the peers' threads
  // The agent's answer line for a GET line; LOG lines get "null".
  std::function<std::string(const std::string&)> answer = [](const std::string&) {
    return std::string("null");
  };
  ScriptedAgent agent{false, [this](const std::string& line, int) {
                        if (line.rfind("LOG ", 0) == 0) return AgentAction{"null\n"};
                        std::function<std::string(const std::string&)> f;
                        {
                          std::lock_guard lock(mu);
                          f = answer;
                        }
                        return AgentAction{f(line) + "\n"};
                      }};
  RecordingBackend backend{[](const std::string&) { return Ok("hello"); }};
  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;
};

// Agent statuses that cannot be sent as a final answer with a note: a 1xx becomes 500, 204, 205
// and 304 go out without a body. Either way the next request on the same connection gets its own
// answer.
TEST_F(AgentProxyTest, AnswersThatCannotBeFinalKeepTheConnectionFramed) {
  Start("");
  struct Case {
    int agentStatus;
    int status;
    std::optional<std::string> contentLength;  // when not 500
  };
  const std::vector<Case> cases = {{100, 500, {}},  {101, 500, {}},
                                   {199, 500, {}},  {204, 204, std::nullopt},
                                   {205, 205, "0"}, {304, 304, std::nullopt}};
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      answer = [c](const std::string& line) -> std::string {
        if (line.find("\"/next\"") != std::string::npos) return "null";
        return "{\"status_code\":" + std::to_string(c.agentStatus) + ",\"location\":\"/x\"}";
      };
    }
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
    const Response first = ReadResponse(fd);
    EXPECT_EQ(first.status, c.status) << c.agentStatus << "\n" << first.raw;
    EXPECT_FALSE(first.closed) << c.agentStatus;
    if (c.status == 500) {
      EXPECT_EQ(first.Header("Location"), std::nullopt) << c.agentStatus;
    } else {
      EXPECT_EQ(first.body, "") << c.agentStatus;
      EXPECT_EQ(first.Header("Content-Length"), c.contentLength) << c.agentStatus;
    }
    ASSERT_TRUE(SendAll(fd, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    const Response second = ReadResponse(fd);
    EXPECT_TRUE(second.raw.starts_with("HTTP/1.1 200 OK\r\n")) << c.agentStatus << "\n"
                                                               << second.raw;
    EXPECT_EQ(second.body, "hello") << c.agentStatus;
    close(fd);
  }
}

// An agent.connect path too long for a Unix socket is a dial error like an agent that is down:
// the pool error once at start-up, then each request forwarded (passthrough) or answered 503.
TEST_F(AgentProxyTest, UnixPathTooLongIsAnAgentThatIsDown) {
  const std::string path = "/tmp/" + std::string(200, 'a') + ".sock";
  struct Case {
    int initial;
    bool passthrough;
    int status;
  };
  for (const Case& c : std::vector<Case>{{2, true, 200}, {0, false, 503}}) {
    proc.reset();
    Start("  threads: 2\n  passthrough_when_unavailable: " +
              std::string(c.passthrough ? "true" : "false") +
              "\nagent.pool_initial_connections: " + std::to_string(c.initial) + "\n",
          path);
    for (int i = 0; i < 2; ++i) {
      const Response r = Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(r.status, c.status) << c.initial << "\n" << r.raw;
    }
    const std::string err = proc->Stderr();
    EXPECT_EQ(LinesWith(err, "[client] pool error: ").size(), c.initial > 0 ? 1u : 0u) << err;
    EXPECT_EQ(LinesWith(err,
                        "[client] intercept error: could not get connection from pool: dial "
                        "unix " +
                            path + ": connect: file name too long")
                  .size(),
              1u)
        << err;
  }
}

// Connections open to the agent are capped for the whole process: with two workers and a cap of
// two, twelve concurrent requests all get their answer, and the agent never has more than two
// exchanges in progress.
TEST_F(AgentProxyTest, AgentConnectionsAreCappedAcrossWorkers) {
  std::atomic<int> inFlight{0}, maxInFlight{0};
  {
    std::lock_guard lock(mu);
    answer = [&](const std::string&) {
      const int now = ++inFlight;
      for (int seen = maxInFlight; now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      --inFlight;
      return std::string("null");
    };
  }
  Start(
      "  threads: 2\nagent.max_connections: 2\nagent.pool_initial_connections: 0\n"
      "agent.timeout_ms: 10000\n");
  std::vector<std::thread> clients;
  std::vector<Response> responses(12);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    clients.emplace_back([&, i] {
      responses[i] = Exchange(port, "GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    });
  }
  for (auto& t : clients) t.join();
  for (const Response& r : responses) EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(maxInFlight, 2);
  EXPECT_EQ(LinesWith(proc->Stderr(), "intercept error").size(), 0u) << proc->Stderr();
}

// Time limits of any size mean what they say: a limit of three centuries does not overflow into
// one that has already passed.
TEST_F(AgentProxyTest, HugeTimeLimitsMeanPracticallyNone) {
  {
    std::lock_guard lock(mu);
    answer = [](const std::string&) {
      return std::string(R"({"status_code":301,"location":"/new"})");
    };
  }
  Start("agent.timeout_ms: 10000000000000\nagent.connect_timeout_ms: 10000000000000\n");
  const Response r = Exchange(port, "GET /old HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 301) << r.raw;
  EXPECT_EQ(r.Header("Location"), "/new");
  EXPECT_EQ(LinesWith(proc->Stderr(), "ERRO").size(), 0u) << proc->Stderr();
}

// An agent time limit written with a unit is not a number: it keeps its default of a second
// instead of becoming no limit, and the start says so. The agent answers a redirect after 2.5 s,
// which only a request without a limit waits for; within the second it is forwarded instead.
TEST_F(AgentProxyTest, TimeLimitThatIsNotANumberKeepsItsDefault) {
  {
    std::lock_guard lock(mu);
    answer = [](const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return std::string(R"({"status_code":301,"location":"/new"})");
    };
  }
  Start("agent.timeout_ms: 1s\n");
  const Response r = Exchange(port, "GET /old HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(LinesWith(proc->Stderr(), "WARN ").size(), 1u) << proc->Stderr();
  EXPECT_THAT(proc->Stderr(),
              ::testing::HasSubstr("agent.timeout_ms: \"1s\" is not a number of milliseconds: the "
                                   "default 1000 applies"));
}

// Two workers and a dead agent: one start-up pool error, and agent failures reported once per
// interval for the process, each report counting the failures of both workers.
TEST_F(AgentProxyTest, FailuresAreReportedOncePerIntervalForTheProcess) {
  Start("  threads: 2\nagent.error_log_interval: 2\n", home.path + "/no-agent.sock");
  // One request on a new connection; the status of its answer.
  const auto get = [&] {
    const int fd = Connect(port);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string buf;
    ReadUntil(fd, buf,
              [](const std::string& b) { return MessageEnd(b, false) != std::string::npos; });
    close(fd);
    return buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
  };
  // The first failure is reported at once; the requests that follow go to both workers (a new
  // connection goes to the worker with the fewest, in turn) well within the interval.
  EXPECT_EQ(get(), 200);
  constexpr int kWithinInterval = 6;
  for (int i = 0; i < kWithinInterval; ++i) EXPECT_EQ(get(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(get(), 200);
  // Each request fails twice (its GET and its LOG line). The second report counts everything
  // after the first report up to the last GET: the first LOG, both lines of the requests within
  // the interval, and the last GET.
  std::vector<std::string> reports;
  for (int i = 0; i < 100; ++i) {
    reports = LinesWith(proc->Stderr(), "[client] intercept error: ");
    if (reports.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string err = proc->Stderr();
  EXPECT_EQ(LinesWith(err, "[client] pool error: ").size(), 1u) << err;
  ASSERT_EQ(reports.size(), 2u) << err;
  EXPECT_NE(reports[0].find("occurences=1 "), std::string::npos) << reports[0];
  EXPECT_NE(reports[1].find("occurences=" + std::to_string(2 * kWithinInterval + 2) + " "),
            std::string::npos)
      << reports[1];
  EXPECT_NE(reports[1].find("pool_conns=0"), std::string::npos) << reports[1];
}

// The agent pool of a real proxy, at one worker and at four, with the same expectations: the
// configured sizes are the process's. The agent counts the connections it accepts at start, and
// those left open once a burst of concurrent requests is over; -debug shows one filling entry.
class AgentPoolProxyTest : public AgentProxyTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Threads, AgentPoolProxyTest, ::testing::Values(1, 4),
                         [](const auto& info) { return "Threads" + std::to_string(info.param); });

TEST_P(AgentPoolProxyTest, PoolSizesHoldForTheWholeProcess) {
  const int threads = GetParam();
  {
    std::lock_guard lock(mu);
    answer = [](const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the burst's exchanges overlap
      return std::string("null");
    };
  }
  struct Case {
    std::string pool;  // the agent keys
    std::string fill;  // the filling entry's fields
    int atStart;       // connections accepted at start
    int burst;         // concurrent requests
    int openAfter;     // connections open once the burst is over
  };
  const std::vector<Case> cases = {
      {"agent.pool_initial_connections: 1\n", "initial_size=1 max_size=30", 1, 0, 1},
      {"agent.pool_initial_connections: 3\n", "initial_size=3 max_size=30", 3, 0, 3},
      {"agent.pool_initial_connections: \"0x10\"\n", "initial_size=16 max_size=30", 16, 0, 16},
      {"agent.pool_initial_connections: 1\nagent.pool_max_connections: 1\n",
       "initial_size=1 max_size=1", 1, 16, 1},
  };
  for (const Case& c : cases) {
    proc.reset();
    // The agent sees the connections of the proxy before go, a poll later.
    const auto open = [&] { return agent.Accepted() - agent.Closed(); };
    for (int i = 0; i < 150 && open() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(open(), 0);
    const int acceptedBefore = agent.Accepted();
    Start("  threads: " + std::to_string(threads) + "\n" + c.pool, "", {"-debug"});
    for (int i = 0; i < 100 && agent.Accepted() - acceptedBefore < c.atStart; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(agent.Accepted() - acceptedBefore, c.atStart) << c.pool;
    const std::size_t linesBefore = agent.Lines().size();
    std::vector<std::thread> clients;
    std::vector<Response> responses(static_cast<std::size_t>(c.burst));
    for (std::size_t i = 0; i < responses.size(); ++i) {
      clients.emplace_back([&, i] {
        responses[i] =
            Exchange(port, "GET /b" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
      });
    }
    for (auto& t : clients) t.join();
    for (const Response& r : responses) EXPECT_EQ(r.status, 200) << r.raw;
    // Every request's GET and LOG lines have been answered, and the connections beyond the
    // maximum closed.
    for (int i = 0; i < 150 && (agent.Lines().size() < linesBefore + 2 * responses.size() ||
                                open() != c.openAfter);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(open(), c.openAfter) << c.pool;
    const std::string err = proc->Stderr();
    const auto fills = LinesWith(err, "[client] filling the pool");
    ASSERT_EQ(fills.size(), 1u) << err;
    EXPECT_NE(fills[0].find(c.fill), std::string::npos) << fills[0];
    EXPECT_TRUE(LinesWith(err, "ERRO").empty()) << err;
    // A maximum below the number of workers leaves some of them without an idle connection.
    EXPECT_EQ(
        LinesWith(err, "WARN agent.pool_max_connections (1) is below the number of workers").size(),
        c.fill.ends_with("max_size=1") && threads > 1 ? 1u : 0u)
        << err;
  }
}

// An agent that is down at start: one pool error and one second filling with an initial size of
// 0, on one worker as on four; a maximum of 0 ends the start with status 2.
TEST_P(AgentPoolProxyTest, PoolThatCannotBeFilledOrMade) {
  const int threads = GetParam();
  const std::string missing = home.path + "/no-agent.sock";
  Start("  threads: " + std::to_string(threads) + "\n", missing, {"-debug"});
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
  const std::string err = proc->Stderr();
  EXPECT_EQ(LinesWith(err,
                      "ERRO [client] pool error: factory is not able to fill the pool: dial "
                      "unix " +
                          missing + ": connect: no such file or directory")
                .size(),
            1u)
      << err;
  const auto fills = LinesWith(err, "[client] filling the pool");
  ASSERT_EQ(fills.size(), 2u) << err;
  EXPECT_NE(fills[0].find("initial_size=2 max_size=30"), std::string::npos) << fills[0];
  EXPECT_NE(fills[1].find("initial_size=0 max_size=30"), std::string::npos) << fills[1];
  EXPECT_EQ(LinesWith(err, "ERRO [client] pool error: ").size(), 1u) << err;

  proc.reset();
  home.WriteConfig("agent:\n  connect: " + missing + "\n  pool_max_connections: 0\nproxy:\n" +
                   "  threads: " + std::to_string(threads) + "\n");
  proc.emplace(home);
  EXPECT_EQ(proc->Wait(), 2);
  const std::string failed = proc->Stderr();
  EXPECT_EQ(LinesWith(failed, "ERRO [client] pool error: invalid capacity settings").size(), 1u)
      << failed;
  EXPECT_TRUE(failed.ends_with("\ninvalid capacity settings\n")) << failed;
}

}  // namespace
}  // namespace tarnwell::testing
