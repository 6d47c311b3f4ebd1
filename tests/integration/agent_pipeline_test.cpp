// The real tarnwell-proxy with agent.pipeline on, against a scripted agent that answers pipelined
// questions: connections lost with questions in flight, answers that are late, extra, over the
// limit, without or with another identifier, and a time-out in the middle of a pipeline. Each GET
// is answered with a redirect to its own request target, so a request that got another's decision
// is seen by its Location.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;

// A pipelined question as the agent reads it.
struct Question {
  std::string id;  // empty: the line had none
  bool log = false;
  std::string uri;
};

Question Parse(const std::string& line) {
  Question q;
  std::string rest = line;
  if (!rest.empty() && rest[0] >= '1' && rest[0] <= '9') {
    q.id = rest.substr(0, rest.find(' '));
    rest.erase(0, q.id.size() + 1);
  }
  q.log = rest.starts_with("LOG ");
  const std::string key = "\"request_uri\":\"";
  if (const auto from = rest.find(key); from != std::string::npos)
    q.uri = rest.substr(from + key.size(), rest.find('"', from + key.size()) - from - key.size());
  return q;
}

// The answer that redirects a question to its own target ("null" for a LOG line), under `id`.
std::string Own(const Question& q, const std::string& id) {
  if (q.log) return id + " null\n";
  return id + R"( {"status_code":302,"location":")" + q.uri + "\"}\n";
}
std::string Own(const Question& q) { return Own(q, q.id); }

class AgentPipelineTest : public ::testing::Test {
 protected:
  // One worker, so that every request goes through the one pipeline whose connections the agent
  // sees. `yaml`: further keys, flat.
  void Start(const std::string& yaml = "") {
    port = FreePort();
    home.WriteConfig("agent.connect: " + agent.address + "\nagent.pipeline: true\n" +
                     "forward.port: " + std::to_string(backend.port) +
                     "\nproxy.threads: 1\nproxy.port: " + std::to_string(port) +
                     "\nproxy.passthrough_when_unavailable: false\n" + yaml);
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
  }
  // GET `path` on a new connection: "302 <location>", "200 <body>" when forwarded, or the status.
  std::string Get(const std::string& path) {
    const Response r =
        Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    if (r.status == 302) return "302 " + r.Header("Location").value_or("");
    if (r.status == 200) return "200 " + r.body;
    return std::to_string(r.status);
  }
  // GET lines the agent received for `uri`.
  int Asked(const std::string& uri) {
    int n = 0;
    for (const std::string& line : agent.Lines()) {
      const Question q = Parse(line);
      n += !q.log && q.uri == uri;
    }
    return n;
  }
  void SetScript(std::function<AgentAction(const Question&, int conn)> s) {
    std::lock_guard lock(mu);
    script = std::move(s);
  }
  // The proxy's standard error once it holds `text`, or after 3 s: the log writer puts lines out
  // a moment after what they tell of.
  std::string StderrOnceItHas(const std::string& text) {
    std::string err = proc->Stderr();
    for (int i = 0; i < 150 && err.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      err = proc->Stderr();
    }
    return err;
  }

  std::mutex mu;  // guards `script`; first, so that it outlives the agent's threads
  std::function<AgentAction(const Question&, int conn)> script = [](const Question& q, int) {
    return AgentAction{Own(q)};
  };
  ScriptedAgent agent{false, [this](const std::string& line, int conn) {
                        std::lock_guard lock(mu);
                        return script(Parse(line), conn);
                      }};
  RecordingBackend backend{[](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  }};
  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;
};

// 8 clients at once through one worker, and an agent that, of every ten GET lines, follows one
// answer with a lone line feed, answers one with the next question's identifier (and a location
// of its own), and answers one twice. Each of these closes its connection, and the questions in
// flight on it are asked again on another: no request ever gets another's decision, nor is
// forwarded for a line feed read as "no match".
TEST_F(AgentPipelineTest, HostileAnswersUnderLoadCrossNoRequest) {
  constexpr int kClients = 8;
  constexpr int kPerClient = 40;
  std::atomic<int> gets{0};
  SetScript([&gets](const Question& q, int) {
    if (q.log) return AgentAction{Own(q)};
    switch (gets++ % 10) {
      case 0:
        return AgentAction{.bytes = Own(q), .later = "\n"};
      case 3:
        return AgentAction{
            Own(Question{q.id, false, "/crossed" + q.uri}, std::to_string(std::stoull(q.id) + 1))};
      case 6:
        return AgentAction{Own(q) + Own(q)};
      default:
        return AgentAction{Own(q)};
    }
  });
  Start("agent.timeout_ms: 5000\n");
  std::atomic<int> own{0}, crossed{0}, forwarded{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        const std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(i);
        const std::string got = Get(path);
        if (got == "302 " + path) {
          ++own;
        } else if (got.starts_with("302 ")) {
          ++crossed;
        } else if (got.starts_with("200 ")) {
          ++forwarded;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  std::printf("%d requests: %d own redirect, %d another's, %d forwarded, %d failed (503)\n",
              kClients * kPerClient, own.load(), crossed.load(), forwarded.load(), failed.load());
  EXPECT_EQ(crossed, 0);
  EXPECT_EQ(forwarded, 0);
  // A broken answer fails every question in flight on its connection, and the retry rule gives
  // each few attempts: many end in 503, which is how a broken agent shows.
  EXPECT_GT(own, 0);
  EXPECT_EQ(own + failed, kClients * kPerClient);
  EXPECT_GT(agent.Closed(), 0);
  EXPECT_EQ(Get("/after"), "302 /after");
}

// The agent ends a connection that carries four questions without answering any: all four are
// asked again on a new connection and get their own answers, and the loss is logged once.
TEST_F(AgentPipelineTest, ConnectionLostWithQuestionsInFlight) {
  std::atomic<int> onFirst{0};
  SetScript([&onFirst](const Question& q, int conn) {
    if (conn > 0) return AgentAction{Own(q)};
    if (++onFirst < 4) return AgentAction{.silent = true};
    return AgentAction{.closeAfter = true};
  });
  Start("agent.pool_initial_connections: 1\nagent.timeout_ms: 5000\n");
  std::vector<std::string> got(4);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] { got[i] = Get("/p" + std::to_string(i)); });
  for (auto& t : clients) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i], "302 /p" + std::to_string(i));
    EXPECT_EQ(Asked("/p" + std::to_string(i)), 2) << i;
  }
  EXPECT_EQ(agent.Accepted(), 2);
  const std::string err = StderrOnceItHas("in_flight=4");
  EXPECT_NE(err.find("[client] could not read from agent: EOF"), std::string::npos) << err;
  EXPECT_NE(err.find("in_flight=4"), std::string::npos) << err;
}

// An agent that closes every connection on its first line: a question is asked on each of the
// pool's idle connections and on one more, then fails (503); once none is idle, on one only.
TEST_F(AgentPipelineTest, RetriesStopAtTheRetryRule) {
  SetScript([](const Question&, int) { return AgentAction{.closeAfter = true}; });
  Start("agent.pool_initial_connections: 2\n");
  EXPECT_EQ(Get("/a"), "503");
  EXPECT_EQ(Asked("/a"), 3);
  EXPECT_EQ(Get("/b"), "503");
  EXPECT_EQ(Asked("/b"), 1);
  const std::string err = StderrOnceItHas("intercept error");
  EXPECT_NE(err.find("[client] intercept error: no connections available, last error: could not "
                     "read from agent: EOF"),
            std::string::npos)
      << err;
}

// Each broken answer to /bad closes its connection; /bad then gets what the rules give it and the
// next request its own answer on a new connection.
TEST_F(AgentPipelineTest, EachBrokenAnswerClosesItsConnection) {
  struct Case {
    std::string name;
    std::function<std::string(const Question&)> answer;
    std::string bad;    // what GET /bad gets
    int asked;          // GET lines for /bad: 2 when asked again (one idle connection, plus one)
    std::string error;  // in the proxy's log
  };
  const std::vector<Case> cases = {
      {"another identifier",
       [](const Question& q) { return Own(q, std::to_string(std::stoull(q.id) + 1000)); }, "503", 2,
       "invalid reply from agent: the answer to "},
      {"no identifier", [](const Question& q) { return Own(q, "").substr(1); }, "503", 2,
       "invalid reply from agent: no identifier: {"},
      {"a leading zero", [](const Question& q) { return Own(q, "0" + q.id); }, "503", 2,
       "invalid reply from agent: identifier with a leading zero"},
      {"fits no form", [](const Question& q) { return q.id + " nonsense\n"; }, "503", 2,
       "invalid reply from agent: nonsense"},
      {"over the limit", [](const Question& q) { return q.id + " " + std::string(70000, 'x'); },
       "503", 1, "could not read from agent: answer line too long"},
      {"answered twice", [](const Question& q) { return Own(q) + Own(q); }, "302 /bad", 1,
       "could not read from agent: an answer with no question in flight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetScript([&c](const Question& q, int) {
      return AgentAction{!q.log && q.uri == "/bad" ? c.answer(q) : Own(q)};
    });
    const int linesBefore = static_cast<int>(agent.Lines().size());
    const int badBefore = Asked("/bad");
    Start("agent.pool_initial_connections: 1\n");
    const int closedBefore = agent.Closed();
    EXPECT_EQ(Get("/bad"), c.bad);
    EXPECT_EQ(Asked("/bad") - badBefore, c.asked);
    const std::string err = StderrOnceItHas(c.error);
    EXPECT_NE(err.find("[client] " + c.error), std::string::npos) << err;
    for (int i = 0; i < 50 && agent.Closed() == closedBefore; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_GT(agent.Closed(), closedBefore);
    EXPECT_EQ(Get("/good"), "302 /good");
    EXPECT_GT(static_cast<int>(agent.Lines().size()), linesBefore);
    proc.reset();
  }
}

// The agent holds its answer to /slow past agent.timeout_ms, while four more questions wait behind
// it on the same connection (agent.max_connections: 1). /slow fails as any time-out does (503,
// passthrough being off); its connection is closed, and the four are asked again on a new one
// within their own time and get their own answers.
TEST_F(AgentPipelineTest, TimeOutInTheMiddleOfAPipeline) {
  SetScript([](const Question& q, int) {
    if (q.uri == "/slow" && !q.log) return AgentAction{.bytes = Own(q), .delayMs = 2500};
    return AgentAction{Own(q)};
  });
  Start("agent.timeout_ms: 1000\nagent.max_connections: 1\nagent.pool_initial_connections: 1\n");
  std::string slow;
  std::thread first([&] { slow = Get("/slow"); });
  std::this_thread::sleep_for(400ms);
  std::vector<std::string> got(4);
  std::vector<std::thread> behind;
  for (int i = 0; i < 4; ++i)
    behind.emplace_back([&, i] { got[i] = Get("/b" + std::to_string(i)); });
  for (auto& t : behind) t.join();
  first.join();
  EXPECT_EQ(slow, "503");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i], "302 /b" + std::to_string(i)) << proc->Stderr();
  }
  EXPECT_EQ(Asked("/slow"), 1);
  // The four were in flight behind /slow when its time ran out. (The agent never reads their
  // first lines: it stops at its write to the closed connection.)
  const std::string err = StderrOnceItHas("in_flight=5");
  EXPECT_NE(err.find("[client] could not read from agent: i/o timeout"), std::string::npos) << err;
  EXPECT_NE(err.find("in_flight=5"), std::string::npos) << err;
  EXPECT_TRUE(backend.Requests().empty());
}

// agent.pipeline_max_in_flight bounds the questions on one connection: four slow questions at once
// take four connections with a depth of 1, one with a depth of 4.
TEST_F(AgentPipelineTest, DepthDecidesWhenAConnectionIsAdded) {
  SetScript([](const Question& q, int) { return AgentAction{.bytes = Own(q), .delayMs = 150}; });
  for (const int depth : {1, 4}) {
    SCOPED_TRACE(depth);
    const int acceptedBefore = agent.Accepted();
    Start("agent.pool_initial_connections: 0\nagent.pipeline_max_in_flight: " +
          std::to_string(depth) + "\n");
    std::vector<std::string> got(4);
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&, i] { got[i] = Get("/d" + std::to_string(i)); });
    for (auto& t : clients) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], "302 /d" + std::to_string(i));
    EXPECT_EQ(agent.Accepted() - acceptedBefore, depth == 1 ? 4 : 1);
    proc.reset();
  }
}

// A question in flight when the proxy is told to stop is answered, and then the proxy ends.
TEST_F(AgentPipelineTest, DrainWaitsForTheQuestionInFlight) {
  SetScript([](const Question& q, int) {
    if (q.uri == "/slow" && !q.log) return AgentAction{.bytes = Own(q), .delayMs = 500};
    return AgentAction{Own(q)};
  });
  Start("agent.timeout_ms: 5000\n");
  std::string slow;
  std::thread client([&] { slow = Get("/slow"); });
  for (int i = 0; i < 100 && Asked("/slow") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(kill(proc->Pid(), SIGTERM), 0);
  client.join();
  EXPECT_EQ(slow, "302 /slow");
  EXPECT_EQ(proc->Wait(10s), 0) << proc->Stderr();
}

// A depth out of range is refused at start, with the proxy's status for a client it cannot make.
TEST_F(AgentPipelineTest, DepthOutOfRangeIsRefusedAtStart) {
  home.WriteConfig("agent.connect: " + agent.address + "\nagent.pipeline_max_in_flight: 1025\n");
  ProxyProcess refused(home);
  EXPECT_EQ(refused.Wait(), 2);
  EXPECT_NE(
      refused.Stderr().find("invalid agent.pipeline_max_in_flight 1025: it must be 1 to 1024"),
      std::string::npos)
      << refused.Stderr();
}

}  // namespace
}  // namespace tarnwell::testing
