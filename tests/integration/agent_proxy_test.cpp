// The real tarnwell-proxy and its agent: answers that cannot go out as they are.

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

class AgentProxyTest : public ::testing::Test {
 protected:
  // Starts the proxy with the agent at `agentAddress` (the scripted agent when empty) and `yaml`
  // added under the top level. Fails the test when it does not listen.
  void Start(const std::string& yaml, std::string agentAddress = "") {
    if (agentAddress.empty()) agentAddress = agent.address;
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agentAddress +
                     "\nforward:\n  port: " + std::to_string(backend.port) +
                     "\nproxy:\n  port: " + std::to_string(port) + "\n" + yaml);
    proc.emplace(home);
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

// Agent statuses that cannot be sent as a final answer with a note: a 1xx becomes 500, 204 and
// 304 go out without a body. Either way the next request on the same connection gets its own
// answer.
TEST_F(AgentProxyTest, AnswersThatCannotBeFinalKeepTheConnectionFramed) {
  Start("");
  struct Case {
    int agentStatus;
    int status;
  };
  const std::vector<Case> cases = {{100, 500}, {101, 500}, {199, 500}, {204, 204}, {304, 304}};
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
      EXPECT_EQ(first.Header("Content-Length"), std::nullopt) << c.agentStatus;
    }
    ASSERT_TRUE(SendAll(fd, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    const Response second = ReadResponse(fd);
    EXPECT_TRUE(second.raw.starts_with("HTTP/1.1 200 OK\r\n")) << c.agentStatus << "\n"
                                                               << second.raw;
    EXPECT_EQ(second.body, "hello") << c.agentStatus;
    close(fd);
  }
}

}  // namespace
}  // namespace tarnwell::testing
