// Time limits after the header block, against the real tarnwell-proxy: a client that stalls in its
// request body or stops reading its answer loses its connection within the limit (and the backend
// request is abandoned), one that is slow but steady is not cut, and limits too large for the
// clock mean no limit rather than an instant one.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_process.h"
#include "support/raw_http.h"
#include "support/script_backend.h"
#include "support/scripted_agent.h"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

class TimeLimitsTest : public ::testing::Test {
 protected:
  void Start(const ScriptBackend& backend, const std::string& proxyYaml) {
    port = FreePort();
    home.WriteConfig("agent:\n  connect: " + agent.address + "\n  pool_initial_connections: 1\n" +
                     "forward:\n  port: " + std::to_string(backend.port) + "\n" +
                     "proxy:\n  port: " + std::to_string(port) + "\n  threads: 1\n" + proxyYaml);
    proc.emplace(home);
    ASSERT_TRUE(proc->WaitListening(port)) << proc->Stderr();
    base = AtRest(*proc);
    agentAtBase = agent.Accepted();
  }

  ScriptedAgent agent{false, [](const std::string&, int) { return AgentAction{"null\n"}; }};
  TempHome home;
  int port = 0;
  std::optional<ProxyProcess> proc;
  ResourceUse base;
  int agentAtBase = 0;
};

// Four clients hold every place of max_connections: 4 with bodies that stop coming (declared
// lengths and chunked, cut inside a chunk). Each is cut within the body limit, its backend request
// is abandoned on a closed connection (never completed, never pooled), and a fifth client that
// was waiting for a place is served.
TEST_F(TimeLimitsTest, StalledBodiesAreCutAndFreeTheirPlaces) {
  constexpr auto kLimit = 500ms;
  ScriptBackend backend(AnswerOk);
  Start(backend, "  body_timeout_ms: 500\n  max_connections: 4\n");
  const std::vector<std::string> stalled = {
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nx",
      "PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'y'),
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "POST /d HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
  };
  std::vector<int> fds;
  for (const std::string& request : stalled) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, request));
    fds.push_back(fd);
  }
  ASSERT_TRUE(ScriptBackend::WaitFor(backend.accepted, 4, 5s)) << "the heads were forwarded";
  const int fifth = Connect(port);  // waits in the backlog while the four hold their places
  ASSERT_GE(fifth, 0);
  SendAll(fifth, "GET /fifth HTTP/1.1\r\nHost: h\r\n\r\n");

  for (std::size_t i = 0; i < fds.size(); ++i) {
    std::string got;
    const auto closed = WaitClosed(fds[i], kLimit + 3s, &got);
    ASSERT_TRUE(closed) << stalled[i].substr(0, 20) << ": still open";
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
    close(fds[i]);
  }
  const Response r = ReadResponse(fifth, false, kLimit + 3s);
  EXPECT_EQ(r.status, 200) << r.raw;
  close(fifth);

  EXPECT_TRUE(ScriptBackend::WaitFor(backend.endedByProxy, 4, 3s))
      << "backend connections ended: " << backend.endedByProxy;
  EXPECT_EQ(backend.requests, 1) << "only the fifth request was complete";
  // What stays open: the agent connections the concurrent questions opened (pooled) and the fifth
  // request's backend connection (idle in the pool).
  const int expected = base.fds + (agent.Accepted() - agentAtBase) + 1;
  EXPECT_LE(proc->SettleFds(expected), expected);
}

// A body that keeps coming, each piece within the limit, is forwarded whole however long it takes
// in all: the limit is on the wait for the next bytes, not on the body.
TEST_F(TimeLimitsTest, SlowButSteadyBodyIsNotCut) {
  ScriptBackend backend(AnswerOk);
  Start(backend, "  body_timeout_ms: 400\n");
  struct Case {
    std::string name, head;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"declared length",
       "POST /len HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n",
       {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"chunked",
       "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"4\r\nab", "cd\r\n", "2\r", "\nef\r\n", "0\r\n", "\r\n"}},
  };
  for (const Case& c : cases) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head);
    for (const std::string& piece : c.pieces) {
      std::this_thread::sleep_for(150ms);
      ASSERT_TRUE(SendAll(fd, piece)) << c.name;
    }
    const Response r = ReadResponse(fd);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.raw;
    close(fd);
  }
  EXPECT_EQ(backend.requests, 2);
}

// A client that stops reading a large answer: once writing to it makes no progress for the write
// limit, its connection is closed and the backend's answer abandoned (the backend sees its
// connection end).
TEST_F(TimeLimitsTest, ClientThatStopsReadingIsDropped) {
  constexpr std::size_t kBody = 256u << 20;  // far more than every socket buffer on the way
  ScriptBackend backend([](int fd, const std::string&) {
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"))
      return false;
    const std::string block(1 << 16, 'z');
    for (std::size_t sent = 0; sent < kBody; sent += block.size())
      if (!SendAll(fd, block)) return false;
    return true;
  });
  Start(backend, "  write_timeout_ms: 500\n");

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  // Nothing is read from here on. Filling the buffers takes a moment; then 500 ms.
  const auto start = Clock::now();
  EXPECT_TRUE(ScriptBackend::WaitFor(backend.failedWrites, 1, 8s))
      << "the backend's answer was not abandoned";
  EXPECT_LT(Clock::now() - start, 8s);
  const int fds = proc->SettleFds(base.fds, 5s);
  EXPECT_LE(fds, base.fds) << "the client's connection is still held";
  close(fd);
  EXPECT_EQ(ResourcesNotBack(*proc, base), "");
}

// Limits far beyond what a clock can add (10^13 ms) mean "practically none": a client that takes
// its time is served as with no limit. Such a value used to overflow the deadline and close every
// connection at once.
TEST_F(TimeLimitsTest, HugeLimitsMeanNoLimit) {
  ScriptBackend backend(AnswerOk);
  Start(backend,
        "  read_header_timeout_ms: 10000000000000\n  body_timeout_ms: 10000000000000\n"
        "  write_timeout_ms: 10000000000000\n  websocket_idle_timeout_ms: 10000000000000\n"
        "forward.read_timeout_ms: 10000000000000\n");
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  for (const std::string& request :
       {"GET / HTTP/1.1\r\nHost: h\r\n\r\n"s,
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"s}) {
    std::this_thread::sleep_for(300ms);  // idle, then the request
    ASSERT_TRUE(SendAll(fd, request));
    const Response r = ReadResponse(fd);
    EXPECT_EQ(r.status, 200) << request << r.raw;
  }
  close(fd);
}

}  // namespace
}  // namespace tarnwell::testing
